#include "libtavcommon/XmlMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace {

const std::string kData = LUKOVA_TEST_DATA;

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::string unesc(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'p' ? '|' : c;
    }
    return out;
}

// Follows "/A[0]/B[1]" through GetChildren.
XmlMap at(const XmlMap& root, const std::string& path) {
    XmlMap cur = root;
    if (path.empty()) return cur;
    for (const std::string& step : split(path.substr(1), '/')) {
        size_t b = step.find('[');
        std::string name = unesc(step.substr(0, b));
        size_t i = std::stoul(step.substr(b + 1));
        cur = cur.GetChildren(name).at(i);
    }
    return cur;
}

// Compares the map of a fixture with what ElementTree makes of the same file.
void expect_matches_oracle(const std::string& file) {
    SCOPED_TRACE(file);
    int rc = -1;
    lktest::run("xmllint --noout " + lktest::shell_quote(file) + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << "fixture is not well-formed";
    std::string facts = py_oracle::run(lktest::read_file(kData + "/xmlmap_oracle.py"), file);
    XmlMap map(lktest::read_file(file).c_str());

    std::vector<std::string> attrs;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> texts;
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> attr_values;
    size_t checked = 0;
    for (const std::string& line : py_oracle::lines(facts)) {
        std::vector<std::string> f = split(line, '|');
        ASSERT_GE(f.size(), 2u) << line;
        const std::string& path = f[0];
        if (f[1] == "P") {
            attrs.push_back(unesc(f[2]));
            continue;
        }
        std::string name = unesc(f[2]);
        XmlMap node = at(map, path);
        ++checked;
        if (f[1] == "T") {
            texts[{path, name}].push_back(unesc(f[3]));
        } else if (f[1] == "A") {
            attr_values[{path, name}][unesc(f[3])] = unesc(f[4]);
        } else if (f[1] == "C") {
            EXPECT_TRUE(node.HasKey(name)) << line;
            EXPECT_EQ(node.GetChildren(name).size(), std::stoul(f[3])) << line;
            EXPECT_EQ(node.GetChild(name).HasKey("no such name"), false);
        } else if (f[1] == "N") {
            EXPECT_FALSE(node.HasKey(name)) << line;
            EXPECT_EQ(node.GetValue(name), "") << line;
            EXPECT_THROW(node.GetText(name), XmlMapException) << line;
        }
    }
    for (const auto& [key, values] : texts) {
        XmlMap node = at(map, key.first);
        EXPECT_TRUE(node.HasKey(key.second));
        EXPECT_EQ(node.GetValues(key.second), values) << key.first << " " << key.second;
        EXPECT_EQ(node.GetValue(key.second), values.front());
        EXPECT_EQ(node.GetText(key.second), values.front());
        for (const std::string& a : attrs) {
            std::string got = "<unset>";
            bool has = node.GetAttribute(key.second, a, got);
            auto it = attr_values[key].find(a);
            EXPECT_EQ(has, it != attr_values[key].end()) << key.second << "@" << a;
            if (has && it != attr_values[key].end()) {
                EXPECT_EQ(got, it->second);
            }
        }
    }
    EXPECT_GT(checked, 10u);
}

TEST(XmlMap, AgreesWithElementTreeOnTheFirstChildRules) {
    expect_matches_oracle(kData + "/xmlmap_rules.xml");
}

TEST(XmlMap, TextKeepsCarriageReturnsAsWritten) {
    // TinyXML's parser does not fold line ends inside text, unlike an XML 1.0
    // reader; a value that spans lines of a CRLF file keeps its CR.
    const std::string file = kData + "/xmlmap_crlf.xml";
    int rc = -1;
    lktest::run("xmllint --noout " + lktest::shell_quote(file), &rc);
    ASSERT_EQ(rc, 0);
    XmlMap map(lktest::read_file(file).c_str());
    EXPECT_EQ(map.GetValue("LogFileSize"), " 12 ");
    EXPECT_EQ(map.GetValue("GracePeriodStartTitle"), "Action  is\r\nrequired");
    EXPECT_TRUE(map.HasKey("DiscoveryHost"));
    EXPECT_EQ(map.GetValue("DiscoveryHost"), "");
}

TEST(XmlMap, LookupsThatCannotBeAnsweredThrow) {
    XmlMap map("<R><Block><A>1</A></Block><T>t</T></R>");
    EXPECT_TRUE(map.HasKey("Block"));
    try {
        map.GetValue("Block");
        ADD_FAILURE() << "a block has no value";
    } catch (const XmlMapException& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.GetMessage(), "missing key 'Block'");
    }
    EXPECT_THROW(map.GetText("Block"), XmlMapException);
    EXPECT_THROW(map.GetValues("Block"), XmlMapException);
    EXPECT_THROW(map.GetChild("T"), XmlMapException);
    EXPECT_THROW(map.GetChildren("missing"), XmlMapException);
    std::string v = "unchanged";
    EXPECT_FALSE(map.GetAttribute("Block", "a", v));
    EXPECT_EQ(v, "unchanged");

    // Lookups search the node itself, never deeper.
    EXPECT_FALSE(map.HasKey("A"));
    EXPECT_EQ(map.GetChild("Block").GetValue("A"), "1");

    EXPECT_EQ(XmlMapException(2, "x").GetMessage(), "memory error");
    EXPECT_EQ(XmlMapException(7, "x").GetMessage(), "");

    XmlMap empty;
    EXPECT_FALSE(empty.HasKey("A"));
    EXPECT_EQ(empty.GetValue("A"), "");
}

TEST(XmlMap, ParseFailuresAreCodeZeroAndLeaveNoTree) {
    struct { const char* text; const char* message; } cases[] = {
        {"", nullptr},
        {"just text", nullptr},
        {"<!-- only a comment -->", "parse error Null element"},
        {"<R><A>1</R>", nullptr},
        {"<R><A b=\"1></A></R>", nullptr},
    };
    for (const auto& c : cases) {
        XmlMap map("<R><A>before</A></R>");
        try {
            map.Load(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const XmlMapException& e) {
            EXPECT_EQ(e.code, 0) << c.text;
            EXPECT_EQ(e.GetMessage().rfind("parse error ", 0), 0u) << e.GetMessage();
            if (c.message != nullptr) {
                EXPECT_EQ(e.GetMessage(), c.message);
            }
        }
        EXPECT_FALSE(map.HasKey("A")) << "the old tree survived a failed load: " << c.text;
        // xmllint calls them malformed too.
        if (c.message == nullptr) {
            std::string f = py_oracle::scratch_file(c.text);
            int rc = 0;
            lktest::run("xmllint --noout " + f + " 2>/dev/null", &rc);
            EXPECT_NE(rc, 0) << c.text;
            unlink(f.c_str());
        }
    }
}

TEST(XmlMap, ViewsAreCopiesAndOwnershipMovesOnlyByMove) {
    XmlMap owner("<R><B><C>c</C></B></R>");
    XmlMap view = owner.GetChild("B");
    XmlMap copy_of_owner = owner;  // a view, not a second owner
    XmlMap moved = std::move(owner);
    EXPECT_EQ(view.GetValue("C"), "c");
    EXPECT_TRUE(copy_of_owner.HasKey("B"));
    EXPECT_TRUE(moved.HasKey("B"));
    // Loading a view gives it a tree of its own and leaves the owner's alone.
    view.Load("<X><D>d</D></X>");
    EXPECT_EQ(view.GetValue("D"), "d");
    EXPECT_EQ(moved.GetChild("B").GetValue("C"), "c");
}

TEST(XmlMap, AnOwnerAssignedAViewOfItsOwnTreeStaysValid) {
    // Walking down by assignment: the block lies inside the tree being replaced.
    XmlMap map("<R><B><C>c</C></B></R>");
    map = map.GetChild("B");
    EXPECT_EQ(map.GetValue("C"), "c");
    XmlMap copied("<R><B><C>c</C></B></R>");
    const XmlMap block = copied.GetChild("B");
    copied = block;
    EXPECT_EQ(copied.GetValue("C"), "c");
    // A view of its own root: the owner keeps its tree (and frees it at the end).
    XmlMap self("<R><A>a</A></R>");
    const XmlMap root_view = self;
    self = root_view;
    EXPECT_EQ(self.GetValue("A"), "a");
}

TEST(XmlMap, WhiteSpaceSwitchIsSetBeforeMainAndNeverWrittenByAReader) {
    EXPECT_FALSE(TiXmlBase::IsWhiteSpaceCondensed());
    XmlMap kept("<R><A>  a  b  </A></R>");
    EXPECT_EQ(kept.GetValue("A"), "  a  b  ");

    // A reader leaves the process-wide switch as it finds it.
    TiXmlBase::SetCondenseWhiteSpace(true);
    XmlMap condensed("<R><A>  a  b  </A></R>");
    EXPECT_TRUE(TiXmlBase::IsWhiteSpaceCondensed());
    EXPECT_EQ(condensed.GetValue("A"), "a b");
    TiXmlBase::SetCondenseWhiteSpace(false);
}

// ---- The check before parsing ------------------------------------------

std::string nested(size_t depth, const std::string& leaf = "x") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<a>";
    s += leaf;
    for (size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
}

TEST(XmlGuard, DepthAndSizeAreBoundedBeforeTinyXmlSeesTheText) {
    EXPECT_NO_THROW(XmlMap(nested(kXmlMaxDepth).c_str()));
    EXPECT_NO_THROW(XmlMap(nested(kXmlMaxDepth - 1, "<e/>").c_str()));
    for (const std::string& text :
         {nested(kXmlMaxDepth + 1), nested(kXmlMaxDepth, "<e/>"), nested(200000),
          std::string(300000, '<') + "a>"}) {
        try {
            XmlMap map(text.c_str());
            ADD_FAILURE() << "accepted depth " << text.size();
        } catch (const XmlMapException& e) {
            EXPECT_EQ(e.code, 0);
        }
    }
    std::string big = "<r>" + std::string(kXmlMaxTextSize, 'x') + "</r>";
    try {
        XmlMap map(big.c_str());
        ADD_FAILURE();
    } catch (const XmlMapException& e) {
        EXPECT_EQ(e.GetMessage(), "parse error document too large");
    }
}

TEST(XmlGuard, RefusesWhatWouldMisleadTinyXml) {
    struct { std::string text; bool accepted; } cases[] = {
        // Quoted values may hold anything, as TinyXML reads them to the quote.
        {"<r a=\"</r><r>\" b='<x>'>t</r>", true},
        // UTF-8 that is not valid would make TinyXML skip the quote or the end.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"\xC3\">\"></r>", false},
        {"<?xml version=\"1.0\"?><r>text\xF0", false},
        {"\xEF\xBB\xBF<r>\xE2\x82</r>", false},
        {"<?xml version=\"1.0\"?><r>Gr\xC3\xBC\xC3\x9F""e</r>", true},
        // A document that declares another encoding is read byte by byte.
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>Gr\xFC\xDF""e</r>", true},
        {"<?xml version=\"1.0\" encoding=\"&#85;TF-8\"?><r/>", false},
        // Only the plain declaration form is followed.
        {"<?xml version=\"1.0\" standalone=\"yes\"?><r/>", true},
        {"<?xml encoding=\"UTF-8\"?><r/>", false},
        {"<?xml-stylesheet href=\"a\"?><r/>", false},
        // Names outside ASCII are not followed.
        {"<r\xC3\xA9>x</r\xC3\xA9>", false},
        {"<r a\xC3\xA9=\"1\"/>", false},
        {"<r a=b\"c/>", false},
        // A character reference that is not plain lets TinyXML jump to a later ';'.
        {"<r>&#65;&#x4a;&#;&amp;&#x41</r>", false},
        {"<r>&#x<a><a><a>x41;</r>", false},
        {"<r a=\"&#1\"><b c=\"#2;\"/></r>", false},
        {"<r a=\"&#x41;&#65;\">&#x41;&#65; &amp; &</r>", true},
    };
    for (const auto& c : cases) {
        std::string why = XmlGuardCheck(c.text.c_str());
        EXPECT_EQ(why.empty(), c.accepted) << c.text << ": " << why;
    }
}

// The deepest element nesting TinyXML built, counted without recursion.
size_t tinyxml_depth(const TiXmlNode* top) {
    size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, size_t>> stack{{top, 0}};
    while (!stack.empty()) {
        auto [n, d] = stack.back();
        stack.pop_back();
        if (n->ToElement() != nullptr && d > deepest) deepest = d;
        for (const TiXmlNode* c = n->FirstChild(); c != nullptr; c = c->NextSibling())
            stack.push_back({c, c->ToElement() != nullptr ? d + 1 : d});
    }
    return deepest;
}

TEST(XmlGuard, NeverMeasuresLessNestingThanTinyXmlBuilds) {
    const std::vector<std::string> pieces = {
        "<a>", "</a>", "<b x=\"1\">", "</b>", "<c/>", "<a ", "\"", "'", ">", "/>", "=", " ",
        "<!--", "-->", "<![CDATA[", "]]>", "<?xml version=\"1.0\"?>", "<?p ", "<!D ", "</",
        "&#x41;", "&#", ";", "&#x", "x4;", "#65;", "text", "\xC3\xA9", "\xF0", "\xEF\xBB\xBF", "<", "a=", "x"};
    std::mt19937 rng(1234);
    size_t accepted = 0, deep = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string doc;
        size_t n = 1 + rng() % 60;
        for (size_t i = 0; i < n; ++i) doc += pieces[rng() % pieces.size()];
        size_t measured = 0;
        if (!XmlGuardCheck(doc.c_str(), kXmlMaxTextSize, kXmlMaxDepth, &measured).empty()) continue;
        ++accepted;
        TiXmlDocument parsed;
        parsed.Parse(doc.c_str());
        size_t built = tinyxml_depth(&parsed);
        if (built > 2) ++deep;
        ASSERT_LE(built, measured) << doc;
    }
    EXPECT_GT(accepted, 2000u);
    EXPECT_GT(deep, 50u);
}

}  // namespace
