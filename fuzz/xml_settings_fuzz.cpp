// The XML guard and the XML map over arbitrary text, as the settings, the
// preferences and the local policy are read.
//
// Whatever the text: a text the guard accepts never nests deeper in TinyXML
// than the depth the guard measured; the map of an accepted text is built
// or refused with a parse error, never anything else; and every name the
// map holds answers each lookup as its kind (text or block) says, down to
// the deepest block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/XmlMap.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "xml settings fuzz: %s\n", what);
    abort();
}

size_t depth_of(const TiXmlNode* node)
{
    size_t deepest = 0;
    for (const TiXmlNode* c = node->FirstChild(); c != nullptr; c = c->NextSibling())
        if (c->ToElement() != nullptr) {
            const size_t d = 1 + depth_of(c);
            if (d > deepest) deepest = d;
        }
    return deepest;
}

// The map's reading of an element: a text when it has no child node or its
// first child is a text without children, a block when its first child is
// an element with children; anything else leaves no trace.
bool is_text(const TiXmlElement* e)
{
    const TiXmlNode* first = e->FirstChild();
    return first == nullptr || (first->FirstChild() == nullptr && first->ToText() != nullptr);
}

bool is_block(const TiXmlElement* e)
{
    const TiXmlNode* first = e->FirstChild();
    return first != nullptr && first->FirstChild() != nullptr && first->ToElement() != nullptr;
}

// Every name of the element's children, asked of the map in each form and
// counted against the elements of that name.
void walk(const XmlMap& map, const TiXmlElement* parent, size_t depth)
{
    if (depth > kXmlMaxDepth) fail("a map deeper than the guard allows");
    for (const TiXmlElement* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        const std::string& name = e->ValueStr();
        if (parent->FirstChildElement(name) != e) continue;  // once per name
        size_t texts = 0, blocks = 0;
        for (const TiXmlElement* n = e; n != nullptr; n = n->NextSiblingElement(name)) {
            texts += is_text(n);
            blocks += is_block(n);
        }
        std::string attribute;
        map.GetAttribute(name, "a", attribute);
        if (map.HasKey(name) != (texts + blocks > 0)) fail("HasKey disagrees with the elements");
        if (texts > 0) {
            if (map.GetValues(name).size() != texts) fail("GetValues misses texts");
            if (map.GetValue(name) != map.GetText(name)) fail("GetValue and GetText disagree");
        } else {
            try {
                map.GetText(name);
                fail("a text where there is none");
            } catch (const XmlMapException& x) {
                if (x.code != XmlMapException::kMissingKey) fail("a text lookup failed with another code");
            }
        }
        if (blocks == 0) continue;
        const std::vector<XmlMap> children = map.GetChildren(name);
        if (children.size() != blocks) fail("GetChildren misses blocks");
        size_t i = 0;
        for (const TiXmlElement* n = e; n != nullptr; n = n->NextSiblingElement(name))
            if (is_block(n)) walk(children[i++], n, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t depth = 0;
    const std::string refusal = XmlGuardCheck(text.c_str(), kXmlMaxTextSize, kXmlMaxDepth, &depth);
    XmlMap map;
    try {
        map.Load(text.c_str());
    } catch (const XmlMapException& x) {
        if (x.code != XmlMapException::kParseError) fail("a load failed with another code");
        return 0;
    }
    if (!refusal.empty()) fail("a text the guard refused was loaded");
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    if (doc.Error() || doc.RootElement() == nullptr) fail("a loaded text does not parse");
    if (depth_of(&doc) > depth) fail("TinyXML nests deeper than the guard measured");
    walk(map, doc.RootElement(), 1);
    return 0;
}
