# What each posture setting of a KovaPostureCFG.xml fixture holds, read with
# ElementTree: the first child of the root with the setting's name, taken as a
# text unless its first child node is an element with content or a comment,
# trimmed of blanks and tabs. Reads the file's path and the names, one a line,
# from stdin; prints "<name>\t<text>" or "<name>\t<absent>" per name.
import sys
import xml.etree.ElementTree as ET

BLANK = " \t\n\r\v\f"
lines = sys.stdin.read().split("\n")
path, names = lines[0], [n for n in lines[1:] if n]
parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
root = ET.parse(path, parser).getroot()
for name in names:
    e = root.find(name)
    text = "<absent>"
    if e is not None:
        if e.text is not None and e.text.strip(BLANK):
            text = e.text.strip(" \t")
        elif len(e) == 0:
            text = ""
        elif isinstance(e[0].tag, str) and (len(e[0]) or (e[0].text or "").strip(BLANK)):
            text = "<block>"
    print(f"{name}\t{text.replace(chr(10), chr(92) + 'n')}")
