#!/usr/bin/env python3
"""Reads nvx-quotes' CSV or JSON Lines with Python's own parsers.

usage: quotes_reader.py csv|json FILE

Prints one line per quote: time, symbol, value and status, then each
field's value, separated by tabs; a number as Python's repr of the float,
or null; the status as a JSON text. Exits non-zero, saying why, when the
file is not what the format promises: UTF-8 throughout, every record with
the same fields, every JSON object with the same keys in the same order.
"""
import csv
import json
import sys

KEYS = ["time", "symbol", "value", "status"]


def number(text):
    return float(text) if text else None


def read_csv(path):
    # RFC 4180: records end in CRLF, and a quoted field may hold one.
    with open(path, "rb") as raw:
        data = raw.read()
    if data and not data.endswith(b"\r\n"):
        sys.exit("the last record does not end in CRLF")
    text = data.decode("utf-8")  # strict: the output must be UTF-8
    rows = list(csv.reader(text.splitlines(keepends=True), strict=True))
    if not rows or rows[0][:4] != KEYS:
        sys.exit("the header does not start with time,symbol,value,status: %r" % (rows[:1],))
    records = []
    for row in rows[1:]:
        if len(row) != len(rows[0]):
            sys.exit("a record without %d fields: %r" % (len(rows[0]), row))
        time, symbol, value, status = row[:4]
        if bool(value) == bool(status):
            sys.exit("a record needs a value or a status, not both: %r" % (row,))
        records.append((time, symbol, number(value), status, [number(f) for f in row[4:]]))
    return records


def read_json(path):
    records = []
    first_keys = None
    with open(path, encoding="utf-8") as lines:  # strict: the output must be UTF-8
        for line in lines:
            quote = json.loads(line)
            keys = list(quote)
            first_keys = first_keys or keys
            if keys[:4] != KEYS or keys != first_keys:
                sys.exit("a quote's keys: %r" % (keys,))
            if (quote["value"] is None) == (quote["status"] is None):
                sys.exit("a quote needs a value or a status, not both: %r" % (quote,))
            for key in keys[4:]:
                if quote[key] is not None and not isinstance(quote[key], (int, float)):
                    sys.exit("a field that is not a number: %r" % (quote,))
            records.append((quote["time"], quote["symbol"], quote["value"],
                            quote["status"] or "", [quote[key] for key in keys[4:]]))
    return records


def text(value):
    return "null" if value is None else repr(float(value))


def main():
    form, path = sys.argv[1], sys.argv[2]
    records = read_csv(path) if form == "csv" else read_json(path)
    for time, symbol, value, status, fields in records:
        print(time, symbol, text(value), json.dumps(status), *[text(f) for f in fields],
              sep="\t")


main()
