# Expected content of an XML map, computed with ElementTree from the rules:
# an element is a text or a block, decided by its first child node alone.
# Reads the path of an XML file from stdin; prints one line per fact:
#   <path>|T|<name>|<text>       a text entry (document order within a name)
#   <path>|A|<name>|<attr>|<val> an attribute of the first text entry of a name
#   <path>|C|<name>|<count>      the number of blocks of a name
#   <path>|N|<name>              a name of the document that is no key here
#   |P|<attr>                    an attribute name that occurs in the document
import sys
import xml.etree.ElementTree as ET

BLANK = " \t\n\r\v\f"


def esc(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace("|", "\\p")


def blank(s):
    return s is None or s.strip(BLANK) == ""


def first_child(e):
    if not blank(e.text):
        return "text"
    return e[0] if len(e) else None


def has_children(node):
    return node != "text" and isinstance(node.tag, str) and (not blank(node.text) or len(node) > 0)


def walk(e, path, names, out):
    texts, attrs, blocks = {}, {}, {}
    for c in e:
        if not isinstance(c.tag, str):
            continue  # comments and processing instructions are not visited
        fc = first_child(c)
        if fc is None:
            texts.setdefault(c.tag, []).append("")
            attrs.setdefault(c.tag, {})  # a text entry whose attributes count as absent
        elif fc == "text":
            texts.setdefault(c.tag, []).append(c.text)
            attrs.setdefault(c.tag, dict(c.attrib))
        elif has_children(fc) and isinstance(fc.tag, str):
            blocks.setdefault(c.tag, []).append(c)
    for n in sorted(texts):
        for t in texts[n]:
            out.append(f"{path}|T|{esc(n)}|{esc(t)}")
    for n in sorted(attrs):
        for k in sorted(attrs[n]):
            out.append(f"{path}|A|{esc(n)}|{esc(k)}|{esc(attrs[n][k])}")
    for n in sorted(blocks):
        out.append(f"{path}|C|{esc(n)}|{len(blocks[n])}")
    for n in sorted(names - set(texts) - set(blocks)):
        out.append(f"{path}|N|{esc(n)}")
    for n in sorted(blocks):
        for i, b in enumerate(blocks[n]):
            walk(b, f"{path}/{n}[{i}]", names, out)


path = sys.stdin.read().strip()
parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True, insert_pis=True))
root = ET.parse(path, parser).getroot()
names = {e.tag for e in root.iter() if isinstance(e.tag, str)}
out = [f"|P|{esc(a)}" for a in sorted({k for e in root.iter() for k in e.attrib})]
walk(root, "", names, out)
print("\n".join(out))
