#!/usr/bin/python3
"""A second, independent bencode reader and writer (standard library only).

The reader is strict: it accepts only the canonical encoding (no leading zeros,
no "-0", keys in ascending byte order without duplicates, nothing after the
value), so whatever it accepts is also what a canonical writer must produce.

  bencode_oracle.py gen <seed> <file>   writes a random nested dictionary
  bencode_oracle.py check <file>        prints "ok <dump>" or "error <why>"

The dump is a plain text form of the value: i<n>, s<hex>, l[...], d{k:v,...}.
"""
import random
import sys


class Invalid(Exception):
    pass


def decode(data, pos=0):
    if pos >= len(data):
        raise Invalid("end of data at %d" % pos)
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        text = data[pos + 1:end].decode("ascii")
        if text == "-0" or (text.lstrip("-").startswith("0") and text.lstrip("-") != "0") or not text.lstrip("-").isdigit():
            raise Invalid("non-canonical integer %r" % text)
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
        entries = {}
        last = None
        while data[pos:pos + 1] != b"e":
            key, pos = decode(data, pos)
            if not isinstance(key, bytes):
                raise Invalid("key is not a string")
            if last is not None and key <= last:
                raise Invalid("keys out of order or repeated at %r" % key)
            last = key
            entries[key], pos = decode(data, pos)
        return entries, pos + 1
    if c.isdigit():
        colon = data.index(b":", pos)
        text = data[pos:colon].decode("ascii")
        if text != "0" and text.startswith("0"):
            raise Invalid("non-canonical length %r" % text)
        n = int(text)
        if colon + 1 + n > len(data):
            raise Invalid("string runs past the end")
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    raise Invalid("unexpected byte %r at %d" % (c, pos))


def encode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(encode(v) for v in value) + b"e"
    return b"d" + b"".join(encode(k) + encode(value[k]) for k in sorted(value)) + b"e"


def dump(value):
    if isinstance(value, int):
        return "i%d" % value
    if isinstance(value, bytes):
        return "s" + value.hex()
    if isinstance(value, list):
        return "l[" + ",".join(dump(v) for v in value) + "]"
    return "d{" + ",".join(k.hex() + ":" + dump(value[k]) for k in sorted(value)) + "}"


def random_bytes(rng):
    n = rng.choice([0, 1, 2, 5, 17, 300])
    # Every byte but NUL: a record's strings never hold one.
    return bytes(rng.randrange(1, 256) for _ in range(n))


def random_value(rng, depth):
    kind = rng.randrange(4 if depth < 5 else 2)
    if kind == 0:
        return rng.choice([0, 1, -1, 7, 2**63 - 1, -2**63, rng.randrange(-2**63, 2**63)])
    if kind == 1:
        return random_bytes(rng)
    if kind == 2:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {random_bytes(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(6))}


def main():
    if sys.argv[1] == "gen":
        rng = random.Random(int(sys.argv[2]))
        top = {random_bytes(rng): random_value(rng, 1) for _ in range(12)}
        top[b"Zeta"] = 1
        top[b"alpha"] = 2
        top[b"a"] = 3
        top[b"ab"] = [b"", {b"": -5}]
        with open(sys.argv[3], "wb") as f:
            f.write(encode(top))
        return
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    try:
        value, end = decode(data)
        if end != len(data):
            raise Invalid("%d bytes after the value" % (len(data) - end))
        if encode(value) != data:
            raise Invalid("not the canonical encoding")
        print("ok " + dump(value))
    except (Invalid, ValueError) as e:
        print("error %s" % e)


main()
