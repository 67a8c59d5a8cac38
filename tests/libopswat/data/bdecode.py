#!/usr/bin/python3
"""Reads a bencode file strictly (canonical form only: keys ascending and
unique, no leading zeros, nothing after the value) and prints it as JSON with
sorted keys, byte strings as UTF-8 text; "error <why>" when it does not read.
Given an expected value as JSON on stdin, it prints "same" when the file holds
exactly that value.

  bdecode.py <file> < expected.json
"""
import json
import sys


class Invalid(Exception):
    pass


def decode(data, pos):
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        text = data[pos + 1:end].decode("ascii")
        digits = text.lstrip("-")
        if not digits.isdigit() or text == "-0" or (digits.startswith("0") and digits != "0"):
            raise Invalid("integer %r" % text)
        return int(text), end + 1
    if c == b"l":
        pos += 1
        items = []
        while data[pos:pos + 1] != b"e":
            item, pos = decode(data, pos)
            items.append(item)
        return items, pos + 1
    if c == b"d":
        pos += 1
        entries, last = {}, None
        while data[pos:pos + 1] != b"e":
            key, pos = decode(data, pos)
            if not isinstance(key, str) or (last is not None and key.encode() <= last.encode()):
                raise Invalid("key %r" % key)
            last = key
            entries[key], pos = decode(data, pos)
        return entries, pos + 1
    if c.isdigit():
        colon = data.index(b":", pos)
        n = int(data[pos:colon])
        if colon + 1 + n > len(data):
            raise Invalid("string past the end")
        return data[colon + 1:colon + 1 + n].decode("utf-8"), colon + 1 + n
    raise Invalid("byte %r at %d" % (c, pos))


with open(sys.argv[1], "rb") as f:
    data = f.read()
try:
    value, end = decode(data, 0)
    if end != len(data):
        raise Invalid("%d bytes after the value" % (len(data) - end))
    expected = sys.stdin.read()
    if expected.strip() and json.loads(expected) == value:
        print("same")
    else:
        print(json.dumps(value, sort_keys=True))
except (Invalid, ValueError) as e:
    print("error %s" % e)
