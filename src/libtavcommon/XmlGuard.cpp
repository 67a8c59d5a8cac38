#include "libtavcommon/XmlGuard.h"

#include <cctype>
#include <cstring>

namespace {

enum class Encoding { Unknown, Utf8, Legacy };

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(unsigned char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}
bool starts_nocase(const char* p, const char* tag) {
    for (; *tag != '\0'; ++p, ++tag) {
        unsigned char a = static_cast<unsigned char>(*p), b = static_cast<unsigned char>(*tag);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Strict UTF-8: every lead byte followed by exactly the continuation bytes
// it announces, no overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(const unsigned char* p) {
    while (*p != 0) {
        unsigned char c = *p;
        size_t n;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
        } else {
            return false;
        }
        for (size_t i = 1; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        if (c == 0xE0 && p[1] < 0xA0) return false;
        if (c == 0xED && p[1] > 0x9F) return false;
        if (c == 0xF0 && p[1] < 0x90) return false;
        if (c == 0xF4 && p[1] > 0x8F) return false;
        p += n + 1;
    }
    return true;
}

// TinyXML decodes a character reference by looking for the next ';' and then
// reading digits backwards from it, so "&#" followed by anything but a plain
// reference can make it jump over markup. Only plain references are let through.
bool plain_references(const char* p, const char* end) {
    while (true) {
        p = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
        if (p == nullptr) return true;
        if (end - p < 2 || p[1] != '#') {
            ++p;
            continue;
        }
        const char* q = p + 2;
        bool hex = q < end && *q == 'x';
        if (hex) ++q;
        while (q < end && (hex ? std::isxdigit(static_cast<unsigned char>(*q)) != 0
                               : (*q >= '0' && *q <= '9')))
            ++q;
        if (q == end || *q != ';') return false;
        p = q + 1;
    }
}

class Scanner {
public:
    Scanner(const char* text, size_t maxDepth) : p_(text), max_(maxDepth) {}

    std::string run(size_t* deepest) {
        const char* start = p_;
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p_);
        if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
            encoding_ = Encoding::Utf8;
            utf8_from_ = start;
        }
        std::string why = content();
        if (deepest != nullptr) *deepest = deepest_;
        if (!why.empty()) return why;
        if (utf8_from_ != nullptr && !valid_utf8(reinterpret_cast<const unsigned char*>(utf8_from_)))
            return "invalid UTF-8";
        return "";
    }

private:
    // Text and markup until the end; depth rises at start tags, falls at end tags.
    std::string content() {
        while (true) {
            const char* text = p_;
            p_ = std::strchr(p_, '<');
            if (p_ == nullptr) p_ = text + std::strlen(text);
            if (!plain_references(text, p_)) return "malformed character reference";
            if (*p_ == '\0') return "";
            const char* tag = p_;
            if (std::strncmp(p_, "<!--", 4) == 0) {
                if (!skip_past(p_ + 4, "-->")) return "";
            } else if (std::strncmp(p_, "<![CDATA[", 9) == 0) {
                if (!skip_past(p_ + 9, "]]>")) return "";
            } else if (starts_nocase(p_, "<?xml")) {
                std::string why = declaration(tag);
                if (!why.empty() || *p_ == '\0') return why;
            } else if (p_[1] == '/' && depth_ > 0) {
                std::string why = end_tag();
                if (!why.empty() || *p_ == '\0') return why;
            } else if (is_name_start(static_cast<unsigned char>(p_[1]))) {
                std::string why = start_tag();
                if (!why.empty() || *p_ == '\0') return why;
            } else if (static_cast<unsigned char>(p_[1]) >= 0x7F) {
                return "element name is not ASCII";
            } else {
                // Anything else TinyXML keeps as an unknown node up to the first '>'.
                if (!skip_past(p_ + 1, ">")) return "";
            }
        }
    }

    bool skip_past(const char* from, const char* end) {
        const char* e = std::strstr(from, end);
        if (e == nullptr) {
            p_ = from + std::strlen(from);
            return false;
        }
        p_ = e + std::strlen(end);
        return true;
    }

    void skip_space() {
        while (is_space(static_cast<unsigned char>(*p_))) ++p_;
    }

    bool name() {
        if (!is_name_start(static_cast<unsigned char>(*p_))) return false;
        while (is_name_char(static_cast<unsigned char>(*p_))) ++p_;
        return static_cast<unsigned char>(*p_) < 0x7F;
    }

    // A quoted value runs to the matching quote, whatever it holds. Returns
    // false at the end of the text.
    bool quoted(std::string* value) {
        char q = *p_++;
        const char* e = std::strchr(p_, q);
        if (e == nullptr) e = p_ + std::strlen(p_);
        if (!plain_references(p_, e)) {
            bad_reference_ = true;
            p_ = e;
            return false;
        }
        if (*e == '\0') {
            p_ = e;
            return false;
        }
        if (value != nullptr) value->assign(p_, e);
        p_ = e + 1;
        return true;
    }

    // TinyXML enters a new level as soon as a start tag begins.
    std::string start_tag() {
        ++p_;
        note_depth(depth_ + 1);
        if (depth_ + 1 > max_) return "document nested too deeply";
        if (!name()) return "element name is not ASCII";
        while (true) {
            skip_space();
            if (*p_ == '\0') return "";
            if (*p_ == '/') {
                if (p_[1] != '>') return "stray '/' in a tag";
                p_ += 2;
                return "";
            }
            if (*p_ == '>') {
                ++p_;
                ++depth_;
                return "";
            }
            if (!name()) return "attribute name is not ASCII";
            skip_space();
            if (*p_ != '=') return "attribute without '='";
            ++p_;
            skip_space();
            if (*p_ == '"' || *p_ == '\'') {
                if (!quoted(nullptr)) return bad_reference_ ? "malformed character reference" : "";
            } else {
                while (*p_ != '\0' && !is_space(static_cast<unsigned char>(*p_)) && *p_ != '/' &&
                       *p_ != '>') {
                    if (*p_ == '"' || *p_ == '\'') return "quote inside an unquoted value";
                    ++p_;
                }
            }
        }
    }

    std::string end_tag() {
        p_ += 2;
        if (!name()) return "end tag name is not ASCII";
        skip_space();
        if (*p_ == '\0') return "";
        if (*p_ != '>') return "malformed end tag";
        ++p_;
        --depth_;
        return "";
    }

    // Only the strict form: <?xml version=".." [encoding=".."] [standalone=".."] ?>
    std::string declaration(const char* start) {
        p_ += 5;
        std::string encoding;
        bool has_encoding = false;
        const char* keys[] = {"version", "encoding", "standalone"};
        size_t next = 0;
        while (true) {
            const char* before = p_;
            skip_space();
            if (*p_ == '\0') return "";
            if (p_[0] == '?' && p_[1] == '>') {
                if (next == 0) return "declaration without a version";
                p_ += 2;
                break;
            }
            if (p_ == before) return "malformed declaration";
            size_t k = next;
            while (k < 3 && std::strncmp(p_, keys[k], std::strlen(keys[k])) != 0) ++k;
            if (k == 3 || (next == 0 && k != 0)) return "malformed declaration";
            p_ += std::strlen(keys[k]);
            skip_space();
            if (*p_ != '=') return "malformed declaration";
            ++p_;
            skip_space();
            if (*p_ != '"' && *p_ != '\'') return "malformed declaration";
            std::string value;
            if (!quoted(&value)) return bad_reference_ ? "malformed character reference" : "";
            if (k == 1) {
                if (value.find('&') != std::string::npos) return "entity in the encoding name";
                encoding = value;
                has_encoding = true;
            }
            next = k + 1;
        }
        // TinyXML takes the encoding from the first declaration at the top level.
        if (depth_ == 0 && encoding_ == Encoding::Unknown) {
            bool utf8 = !has_encoding || encoding.empty() || starts_nocase(encoding.c_str(), "utf-8") ||
                        starts_nocase(encoding.c_str(), "utf8");
            encoding_ = utf8 ? Encoding::Utf8 : Encoding::Legacy;
            if (utf8) utf8_from_ = start;
        }
        return "";
    }

    void note_depth(size_t d) {
        if (d > deepest_) deepest_ = d;
    }

    const char* p_;
    size_t max_;
    size_t depth_ = 0;
    size_t deepest_ = 0;
    Encoding encoding_ = Encoding::Unknown;
    const char* utf8_from_ = nullptr;
    bool bad_reference_ = false;
};

}  // namespace

std::string XmlGuardCheck(const char* text, size_t maxSize, size_t maxDepth, size_t* depth) {
    if (depth != nullptr) *depth = 0;
    if (text == nullptr) return "";
    if (std::strlen(text) > maxSize) return "document too large";
    return Scanner(text, maxDepth).run(depth);
}
