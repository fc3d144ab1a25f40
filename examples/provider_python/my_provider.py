"""A quote provider process: every refresh moves each listed price a step."""
import re
import sys

ESCAPES = {"n": "\n", "r": "\r", "t": "\t"}

def unescape(text):
    return re.sub(r'\\(x[0-9a-fA-F]{2}|.)', lambda m: chr(int(m[1][1:], 16))
                  if len(m[1]) == 3 else ESCAPES.get(m[1], m[1]), text)

def escape(text):
    return "".join(c if " " <= c <= "~" and c not in '"\\' else "\\" + c if c in '"\\'
                   else "\\x%02x" % ord(c) for c in text)

print("NVX provider 2", flush=True)
prices = {}
for line in sys.stdin:
    request_id, code, text = line.rstrip("\r\n").split(" ", 2)
    text = unescape(text[1:-1])
    if code == "1":
        listed = [symbol for symbol in text.split("+") if symbol]
        prices = {s: prices.get(s, sum(map(ord, s)) % 90 + 10.0) * 1.01 for s in listed}
        result, reply = 0, f"{len(listed)} listed"
    elif code == "2" and text in prices:
        result, reply = 0, f"{prices[text]:.2f}"
    else:
        result, reply = 1, "unknown symbol"
    print(f'{request_id} {result} "{escape(reply)}"', flush=True)
