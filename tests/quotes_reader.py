#!/usr/bin/env python3
"""Reads nvx-quotes' CSV or JSON Lines with Python's own parsers.

usage: quotes_reader.py csv|json FILE

Prints one line per quote: time, symbol, value and status separated by tabs;
the value as Python's repr of the float, or null; the status as a JSON text.
Exits non-zero, saying why, when the file is not what the format promises.
"""
import csv
import json
import sys


def read_csv(path):
    # RFC 4180: records end in CRLF, and a quoted field may hold one.
    with open(path, "rb") as raw:
        data = raw.read()
    if data and not data.endswith(b"\r\n"):
        sys.exit("the last record does not end in CRLF")
    text = data.decode("utf-8", errors="surrogateescape")
    rows = list(csv.reader(text.splitlines(keepends=True), strict=True))
    if not rows or rows[0] != ["time", "symbol", "value", "status"]:
        sys.exit("the header is not time,symbol,value,status: %r" % (rows[:1],))
    records = []
    for row in rows[1:]:
        if len(row) != 4:
            sys.exit("a record without four fields: %r" % (row,))
        time, symbol, value, status = row
        if bool(value) == bool(status):
            sys.exit("a record needs a value or a status, not both: %r" % (row,))
        records.append((time, symbol, float(value) if value else None, status))
    return records


def read_json(path):
    records = []
    with open(path, encoding="utf-8") as lines:  # strict: the output must be UTF-8
        for line in lines:
            quote = json.loads(line)
            keys = list(quote)
            if quote.get("value") is None:
                if keys != ["time", "symbol", "value", "status"]:
                    sys.exit("a failed quote's keys: %r" % (keys,))
            elif keys != ["time", "symbol", "value"]:
                sys.exit("a quote's keys: %r" % (keys,))
            records.append((quote["time"], quote["symbol"], quote["value"],
                            quote.get("status", "")))
    return records


def main():
    form, path = sys.argv[1], sys.argv[2]
    records = read_csv(path) if form == "csv" else read_json(path)
    for time, symbol, value, status in records:
        print(time, symbol, "null" if value is None else repr(value), json.dumps(status),
              sep="\t")


main()
