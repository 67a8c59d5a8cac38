# Answers each case "<hex pattern> <hex subject>" with what Python's re finds
# for the same pattern: "N" (no match), "E <error>" or "M" and the start and
# end of every group (-1 -1 for a group that took no part).
import re
import string
import sys

PUNCT = ''.join(c for c in string.punctuation)
CLASSES = {
    'm': '0-9A-Za-z', 'a': 'A-Za-z', 'b': ' \\t', 'c': '\\x00-\\x1f\\x7f',
    'd': '0-9', 'g': '!-~', 'l': 'a-z', 'p': ' -~',
    'n': ''.join('\\x%02x' % ord(c) for c in PUNCT),
    's': '\\t\\n\\x0b\\x0c\\r ', 'u': 'A-Z', 'x': '0-9A-Fa-f', 'w': '0-9A-Za-z_',
}


def lit(c):
    return '\\x%02x' % ord(c)


def translate(p):
    out = []
    i = 0
    while i < len(p):
        c = p[i]
        if c == '\\':
            d = p[i + 1]
            i += 2
            if d == '<':
                out.append(r'(?:(?<!\w)(?=\w))')
            elif d == '>':
                out.append(r'(?:(?!\w))')
            elif d.lower() in CLASSES and d.isalpha():
                out.append('[' + ('^' if d.isupper() else '') + CLASSES[d.lower()] + ']')
            else:
                out.append(lit(d))
        elif c == '[':
            i += 1
            neg = p[i] == '^'
            if neg:
                i += 1
            chars = []
            if p[i] in ']-':
                chars.append(p[i])
                i += 1
            while p[i] != ']':
                if p[i] == '-':
                    i += 1
                    if p[i] == ']':
                        chars.append('-')
                        continue
                    lo = ord(chars[-1]) + 1
                    for x in range(lo, ord(p[i]) + 1):
                        chars.append(chr(x))
                    i += 1
                else:
                    chars.append(p[i])
                    i += 1
            i += 1
            out.append('[' + ('^' if neg else '') + ''.join(lit(x) for x in chars) + ']')
        elif c == '^':
            out.append(r'(?:\A)')
            i += 1
        elif c == '$':
            out.append(r'(?:\Z)')
            i += 1
        elif c in '()|*+?.':
            out.append(c)
            i += 1
        else:
            out.append(lit(c))
            i += 1
    return ''.join(out)


for line in sys.stdin:
    hp, _, hs = line.rstrip('\n').partition(' ')
    pattern = bytes.fromhex(hp).decode('latin-1')
    subject = bytes.fromhex(hs).decode('latin-1')
    try:
        rx = re.compile(translate(pattern), re.DOTALL | re.ASCII)
    except Exception as e:
        print('E', str(e).replace('\n', ' '))
        continue
    m = rx.search(subject)
    if m is None:
        print('N')
        continue
    spans = []
    for g in range(rx.groups + 1):
        spans.extend(m.span(g))
    print('M', ' '.join(str(x) for x in spans))
