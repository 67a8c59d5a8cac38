// A small XML document as nested maps keyed by element name: callers ask for
// the text of an element or for a child block by name. Lookups that cannot be
// answered throw XmlMapException. Once built, a map no longer refers to TinyXML.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

class XmlMapException : public std::exception {
public:
    enum { kParseError = 0, kMissingKey = 1, kMemoryError = 2 };

    XmlMapException(int code, std::string detail);
    std::string GetMessage() const;
    const char* what() const noexcept override { return message_.c_str(); }

    int code;
    std::string detail;

private:
    std::string message_;
};

// The content of one element. Each multimap is ordered by name (byte-wise)
// and keeps equal names in document order.
struct XmlMapNode {
    std::multimap<std::string, std::string> texts;
    std::multimap<std::string, XmlMapNode> children;
    std::multimap<std::string, std::map<std::string, std::string>> attributes;
};

class XmlMap {
public:
    XmlMap();                          // owning, nothing loaded yet
    explicit XmlMap(const char* text);  // owning; throws as Load does
    explicit XmlMap(XmlMapNode* node);  // a view on a node another map owns
    // A copy is always a view on the same node; ownership moves only by move.
    // An owner assigned a view keeps a copy of what the view shows.
    XmlMap(const XmlMap& other);
    XmlMap& operator=(const XmlMap& other);
    XmlMap(XmlMap&& other) noexcept;
    XmlMap& operator=(XmlMap&& other);
    ~XmlMap();

    // Drops the current tree and parses the text anew.
    void Load(const char* text);

    bool HasKey(const std::string& name) const;
    const std::string& GetValue(const std::string& name) const;
    std::string GetText(const std::string& name) const;
    std::vector<std::string> GetValues(const std::string& name) const;
    XmlMap GetChild(const std::string& name) const;
    std::vector<XmlMap> GetChildren(const std::string& name) const;
    bool GetAttribute(const std::string& element, const std::string& attribute,
                      std::string& value) const;

private:
    void release();

    XmlMapNode* m_node;
    std::string m_empty;
    bool m_view;
};
