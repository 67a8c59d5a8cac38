# Reads a posture or monitor report on stdin and prints what a reader of it
# sees: the root, each header element's text, each "av" element's fields and
# each package with its status and its checks, one line each, in document
# order. Any text outside the elements is reported too.
import sys
import xml.etree.ElementTree as ET

root = ET.fromstring(sys.stdin.read())
print("root=" + root.tag)
if (root.text or "").strip():
    print("stray text=" + root.text)
for child in root:
    if (child.tail or "").strip():
        print("stray text=" + child.tail)
    if child.tag == "av":
        print("av " + "|".join("%s=%s" % (f.tag, f.text or "") for f in child))
    elif child.tag == "package":
        checks = ",".join("%s:%s" % (c.findtext("chk_id"), c.findtext("chk_status")) for c in child.findall("check"))
        other = [e.tag for e in child if e.tag not in ("id", "status", "check")]
        print("package id=%s status=%s checks=%s%s" % (child.findtext("id"), child.findtext("status"), checks,
                                                      " extra=" + ",".join(other) if other else ""))
    else:
        print("%s=%s" % (child.tag, child.text or ""))
