#include "libtavcommon/XmlMap.h"

#include <new>

#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

XmlMapException::XmlMapException(int c, std::string d) : code(c), detail(std::move(d)) {
    message_ = GetMessage();
}

std::string XmlMapException::GetMessage() const {
    switch (code) {
        case kParseError: return "parse error " + detail;
        case kMissingKey: return "missing key '" + detail + "'";
        case kMemoryError: return "memory error";
        default: return "";
    }
}

namespace {

// An element is a text or a block, decided by its first child node alone.
void convert(const TiXmlElement* parent, XmlMapNode& node, size_t depth) {
    if (depth > kXmlMaxDepth) throw XmlMapException(XmlMapException::kParseError, "document nested too deeply");
    for (const TiXmlElement* e = parent->FirstChildElement(); e != nullptr;
         e = e->NextSiblingElement()) {
        const std::string name = e->ValueStr();
        const TiXmlNode* first = e->FirstChild();
        if (first == nullptr) {
            node.texts.emplace(name, std::string());
            // A text entry too, whose attributes count as absent: attributes
            // are those of the first text element of a name.
            node.attributes.emplace(name, std::map<std::string, std::string>());
        } else if (first->FirstChild() == nullptr) {
            if (first->ToText() == nullptr) continue;
            node.texts.emplace(name, first->ValueStr());
            std::map<std::string, std::string> attrs;
            for (const TiXmlAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next())
                attrs.emplace(a->NameTStr(), a->ValueStr());
            node.attributes.emplace(name, std::move(attrs));
        } else if (first->ToElement() != nullptr) {
            auto it = node.children.emplace(name, XmlMapNode());
            convert(e, it->second, depth + 1);
        }
    }
}

XmlMapNode* parse(const char* text) {
    std::string refusal = XmlGuardCheck(text);
    if (!refusal.empty()) throw XmlMapException(XmlMapException::kParseError, refusal);
    try {
        TiXmlDocument doc;
        doc.Parse(text == nullptr ? "" : text);
        if (doc.Error()) throw XmlMapException(XmlMapException::kParseError, doc.ErrorDesc());
        const TiXmlElement* root = doc.FirstChildElement();
        if (root == nullptr) throw XmlMapException(XmlMapException::kParseError, "Null element");
        XmlMapNode* node = new XmlMapNode();
        try {
            convert(root, *node, 1);
        } catch (...) {
            delete node;
            throw;
        }
        return node;
    } catch (const std::bad_alloc&) {
        throw XmlMapException(XmlMapException::kMemoryError,
                              "Memory failure in creating new XmlMap Object");
    }
}

}  // namespace

XmlMap::XmlMap() : m_node(nullptr), m_view(false) {}

XmlMap::XmlMap(const char* text) : m_node(nullptr), m_view(false) { Load(text); }

XmlMap::XmlMap(XmlMapNode* node) : m_node(node), m_view(true) {}

XmlMap::XmlMap(const XmlMap& other) : m_node(other.m_node), m_view(true) {}

XmlMap& XmlMap::operator=(const XmlMap& other) {
    if (this == &other || other.m_node == m_node) return *this;
    if (!m_view && m_node != nullptr) {
        // What the other map shows may lie inside the tree this one frees
        // (map = map.GetChild(...)): an owner keeps a copy of its own.
        XmlMapNode* copy = other.m_node != nullptr ? new XmlMapNode(*other.m_node) : nullptr;
        delete m_node;
        m_node = copy;
        return *this;
    }
    m_node = other.m_node;
    m_view = true;
    return *this;
}

XmlMap::XmlMap(XmlMap&& other) noexcept : m_node(other.m_node), m_view(other.m_view) {
    other.m_node = nullptr;
    other.m_view = false;
}

XmlMap& XmlMap::operator=(XmlMap&& other) {
    if (other.m_view) return *this = static_cast<const XmlMap&>(other);
    if (this != &other) {
        release();
        m_node = other.m_node;
        m_view = other.m_view;
        other.m_node = nullptr;
        other.m_view = false;
    }
    return *this;
}

XmlMap::~XmlMap() { release(); }

void XmlMap::release() {
    if (!m_view) delete m_node;
    m_node = nullptr;
}

void XmlMap::Load(const char* text) {
    // A view that is loaded becomes an owner of its own new tree.
    release();
    m_view = false;
    m_node = parse(text);
}

bool XmlMap::HasKey(const std::string& name) const {
    return m_node != nullptr && (m_node->children.count(name) != 0 || m_node->texts.count(name) != 0);
}

const std::string& XmlMap::GetValue(const std::string& name) const {
    if (m_node == nullptr) return m_empty;
    auto it = m_node->texts.find(name);
    if (it != m_node->texts.end()) return it->second;
    if (m_node->children.count(name) != 0) throw XmlMapException(XmlMapException::kMissingKey, name);
    return m_empty;
}

std::string XmlMap::GetText(const std::string& name) const {
    if (m_node != nullptr) {
        auto it = m_node->texts.find(name);
        if (it != m_node->texts.end()) return it->second;
    }
    throw XmlMapException(XmlMapException::kMissingKey, name);
}

std::vector<std::string> XmlMap::GetValues(const std::string& name) const {
    std::vector<std::string> out;
    if (m_node != nullptr) {
        auto range = m_node->texts.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    }
    if (out.empty()) throw XmlMapException(XmlMapException::kMissingKey, name);
    return out;
}

XmlMap XmlMap::GetChild(const std::string& name) const {
    if (m_node != nullptr) {
        auto it = m_node->children.find(name);
        if (it != m_node->children.end()) return XmlMap(&it->second);
    }
    throw XmlMapException(XmlMapException::kMissingKey, name);
}

std::vector<XmlMap> XmlMap::GetChildren(const std::string& name) const {
    std::vector<XmlMap> out;
    if (m_node != nullptr) {
        auto range = m_node->children.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) out.emplace_back(&it->second);
    }
    if (out.empty()) throw XmlMapException(XmlMapException::kMissingKey, name);
    return out;
}

bool XmlMap::GetAttribute(const std::string& element, const std::string& attribute,
                          std::string& value) const {
    if (m_node == nullptr) return false;
    auto it = m_node->attributes.find(element);
    if (it == m_node->attributes.end()) return false;
    auto a = it->second.find(attribute);
    if (a == it->second.end()) return false;
    value = a->second;
    return true;
}
