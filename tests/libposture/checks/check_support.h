// Conditions made as the policy parser makes them: a "check" element read by
// the class its category selects.
#pragma once

#include <memory>
#include <string>

#include "libposture/Rqmt.h"
#include "libtavcommon/tinyxml_setup.h"

namespace lktest {

// The element's children as text; the fields given are escaped.
struct CheckSpec {
    int category = 0;
    std::string type;
    std::string operation;
    std::string param;
    std::string value;
    std::string valueType;
    std::string extra;  // further child elements, as written
};

inline std::string xml_text(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

inline std::string check_xml(const CheckSpec& s, const std::string& id = "c1")
{
    std::string x = "<check><id>" + id + "</id><category>" + std::to_string(s.category) + "</category>";
    auto add = [&](const char* tag, const std::string& text) {
        if (!text.empty()) x += std::string("<") + tag + ">" + xml_text(text) + "</" + tag + ">";
    };
    add("type", s.type);
    add("operation", s.operation);
    add("param", s.param);
    add("value", s.value);
    add("value_type", s.valueType);
    return x + s.extra + "</check>";
}

// The condition of the element, read; null when the category has no class.
inline std::unique_ptr<Check> parse_check(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    if (doc.Error() || doc.RootElement() == nullptr) return nullptr;
    TiXmlNode* first = doc.RootElement()->FirstChild();
    std::unique_ptr<Check> c(Rqmt::createCheckObj(Check::readCategory(first)));
    if (c) {
        c->createCheckXMLString(first);
        c->populateData(first);
    }
    return c;
}

inline std::unique_ptr<Check> make_check(const CheckSpec& s) { return parse_check(check_xml(s)); }

}  // namespace lktest
