// The apartment emulation, the locator and the WQL evaluator.
#include "platform/wmi.h"

#include "platform/folders.h"
#include "wmi_classes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace plat::wmi {

Variant Variant::text(std::string v) {
    Variant x;
    x.vt = VT_BSTR;
    x.s = std::move(v);
    return x;
}

Variant Variant::i4(int32_t v) {
    Variant x;
    x.vt = VT_I4;
    x.i = v;
    return x;
}

Variant Variant::boolean(bool v) {
    Variant x;
    x.vt = VT_BOOL;
    x.b = v;
    return x;
}

Variant Variant::null() { return Variant(); }

// --- apartment -------------------------------------------------------------

namespace {

struct Apartment {
    int count = 0;
    bool multithreaded = false;
};

thread_local Apartment t_apartment;
std::atomic<bool> g_security{false};

}  // namespace

uint32_t com_initialize(bool multithreaded) {
    Apartment& a = t_apartment;
    if (a.count == 0) {
        a.count = 1;
        a.multithreaded = multithreaded;
        return kOk;
    }
    if (a.multithreaded != multithreaded) return kChangedMode;
    ++a.count;
    return kFalse;
}

void com_uninitialize() {
    if (t_apartment.count > 0) --t_apartment.count;
}

bool com_initialized() { return t_apartment.count > 0; }

uint32_t com_initialize_security() {
    bool expected = false;
    return g_security.compare_exchange_strong(expected, true) ? kOk : kTooLate;
}

uint32_t Locator::Create(std::unique_ptr<Locator>& out) {
    if (!com_initialized()) return kNotInitialized;
    out.reset(new Locator());
    return kOk;
}

namespace {

bool equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t Locator::ConnectServer(const std::string& name_space, std::unique_ptr<Services>& out) const {
    std::string prefix;
    if (!equal_nocase(name_space, "ROOT\\CIMV2") || !plat::root_prefix(prefix) || !is_dir(prefix + "/proc") ||
        !is_dir(prefix + "/sys"))
        return kInvalidNamespace;
    out.reset(new Services());
    return kOk;
}

// --- WQL ---------------------------------------------------------------------

namespace {

using detail::CimType;
using detail::ClassDef;
using detail::Instance;

enum class Tok { Ident, String, Number, Star, Comma, Eq, Ne, LParen, RParen, End };

struct Token {
    Tok kind;
    std::string text;  // identifier or unescaped string
    int64_t number = 0;
};

bool lex(const std::string& q, std::vector<Token>& out) {
    size_t i = 0;
    while (i < q.size()) {
        unsigned char c = static_cast<unsigned char>(q[i]);
        if (std::isspace(c)) {
            ++i;
        } else if (std::isalpha(c) || c == '_') {
            size_t j = i;
            while (j < q.size() && (std::isalnum(static_cast<unsigned char>(q[j])) || q[j] == '_')) ++j;
            out.push_back({Tok::Ident, q.substr(i, j - i)});
            i = j;
        } else if (std::isdigit(c) || (c == '-' && i + 1 < q.size() && std::isdigit(static_cast<unsigned char>(q[i + 1])))) {
            size_t j = i + 1;
            while (j < q.size() && std::isdigit(static_cast<unsigned char>(q[j]))) ++j;
            if (j < q.size() && (std::isalpha(static_cast<unsigned char>(q[j])) || q[j] == '_' || q[j] == '.'))
                return false;
            errno = 0;
            long long v = std::strtoll(q.substr(i, j - i).c_str(), nullptr, 10);
            if (errno == ERANGE) return false;
            out.push_back({Tok::Number, q.substr(i, j - i), v});
            i = j;
        } else if (c == '\'' || c == '"') {
            std::string text;
            size_t j = i + 1;
            for (;; ++j) {
                if (j >= q.size()) return false;  // unterminated
                if (q[j] == static_cast<char>(c)) break;
                if (q[j] == '\\') {
                    if (j + 1 >= q.size()) return false;
                    char e = q[j + 1];
                    if (e != '\\' && e != '\'' && e != '"') return false;
                    text += e;
                    ++j;
                } else {
                    text += q[j];
                }
            }
            out.push_back({Tok::String, text});
            i = j + 1;
        } else if (c == '*') {
            out.push_back({Tok::Star, "*"});
            ++i;
        } else if (c == ',') {
            out.push_back({Tok::Comma, ","});
            ++i;
        } else if (c == '(') {
            out.push_back({Tok::LParen, "("});
            ++i;
        } else if (c == ')') {
            out.push_back({Tok::RParen, ")"});
            ++i;
        } else if (c == '=') {
            out.push_back({Tok::Eq, "="});
            ++i;
        } else if (c == '!' && i + 1 < q.size() && q[i + 1] == '=') {
            out.push_back({Tok::Ne, "!="});
            i += 2;
        } else if (c == '<' && i + 1 < q.size() && q[i + 1] == '>') {
            out.push_back({Tok::Ne, "<>"});
            i += 2;
        } else {
            return false;
        }
    }
    out.push_back({Tok::End, ""});
    return true;
}

bool is_keyword(const Token& t, const char* word) { return t.kind == Tok::Ident && equal_nocase(t.text, word); }

bool reserved(const Token& t) {
    for (const char* w : {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "TRUE", "FALSE", "NULL", "IS", "LIKE", "ISA"})
        if (is_keyword(t, w)) return true;
    return false;
}

enum class Lit { String, Number, Bool };

struct Cond {
    // A leaf compares one property; an inner node joins two conditions.
    enum Kind { Leaf, And, Or } kind = Leaf;
    const detail::Property* property = nullptr;
    bool negate = false;
    Lit lit = Lit::String;
    std::string text;
    int64_t number = 0;
    bool flag = false;
    std::unique_ptr<Cond> left, right;
};

class Parser {
public:
    Parser(const std::vector<Token>& t) : t_(t) {}

    uint32_t parse(const ClassDef*& cls, std::vector<const detail::Property*>& selected, std::unique_ptr<Cond>& where) {
        if (!is_keyword(peek(), "SELECT")) return kInvalidQuery;
        ++p_;
        bool star = false;
        std::vector<std::string> names;
        if (peek().kind == Tok::Star) {
            star = true;
            ++p_;
        } else {
            for (;;) {
                if (peek().kind != Tok::Ident || reserved(peek())) return kInvalidQuery;
                names.push_back(peek().text);
                ++p_;
                if (peek().kind != Tok::Comma) break;
                ++p_;
            }
        }
        if (!is_keyword(peek(), "FROM")) return kInvalidQuery;
        ++p_;
        if (peek().kind != Tok::Ident || reserved(peek())) return kInvalidQuery;
        std::string class_name = peek().text;
        ++p_;
        cls = nullptr;
        for (const ClassDef& c : detail::classes())
            if (equal_nocase(c.name, class_name)) cls = &c;
        if (is_keyword(peek(), "WHERE")) {
            ++p_;
            if (cls == nullptr) return kInvalidClass;
            cls_ = cls;
            where = parse_or();
            if (!where) return kInvalidQuery;
        }
        if (peek().kind != Tok::End) return kInvalidQuery;
        if (cls == nullptr) return kInvalidClass;
        if (star) {
            for (const auto& p : cls->properties) selected.push_back(&p);
        } else {
            for (const std::string& n : names) {
                const detail::Property* p = find(cls, n);
                if (p == nullptr) return kInvalidQuery;
                if (std::find(selected.begin(), selected.end(), p) == selected.end()) selected.push_back(p);
            }
            // The schema lists its properties alphabetically; results follow it.
            std::sort(selected.begin(), selected.end());
        }
        return kOk;
    }

private:
    static constexpr int kMaxDepth = 32;
    static constexpr int kMaxTerms = 256;

    const Token& peek() const { return t_[p_]; }

    static const detail::Property* find(const ClassDef* cls, const std::string& name) {
        for (const auto& p : cls->properties)
            if (equal_nocase(p.name, name)) return &p;
        return nullptr;
    }

    std::unique_ptr<Cond> parse_or() {
        auto left = parse_and();
        while (left && is_keyword(peek(), "OR")) {
            ++p_;
            auto right = parse_and();
            if (!right) return nullptr;
            auto node = std::make_unique<Cond>();
            node->kind = Cond::Or;
            node->left = std::move(left);
            node->right = std::move(right);
            left = std::move(node);
        }
        return left;
    }

    std::unique_ptr<Cond> parse_and() {
        auto left = parse_term();
        while (left && is_keyword(peek(), "AND")) {
            ++p_;
            auto right = parse_term();
            if (!right) return nullptr;
            auto node = std::make_unique<Cond>();
            node->kind = Cond::And;
            node->left = std::move(left);
            node->right = std::move(right);
            left = std::move(node);
        }
        return left;
    }

    std::unique_ptr<Cond> parse_term() {
        // The parser and the evaluation recurse per group and per condition:
        // a query nested or chained beyond any real one is no query.
        if (++terms_ > kMaxTerms) return nullptr;
        if (peek().kind == Tok::LParen) {
            if (++depth_ > kMaxDepth) return nullptr;
            ++p_;
            auto inner = parse_or();
            --depth_;
            if (!inner || peek().kind != Tok::RParen) return nullptr;
            ++p_;
            return inner;
        }
        if (peek().kind != Tok::Ident || reserved(peek())) return nullptr;
        auto c = std::make_unique<Cond>();
        c->property = find(cls_, peek().text);
        if (c->property == nullptr) return nullptr;
        ++p_;
        if (peek().kind != Tok::Eq && peek().kind != Tok::Ne) return nullptr;
        c->negate = peek().kind == Tok::Ne;
        ++p_;
        const Token& v = peek();
        if (v.kind == Tok::String) {
            c->lit = Lit::String;
            c->text = v.text;
        } else if (v.kind == Tok::Number) {
            c->lit = Lit::Number;
            c->number = v.number;
        } else if (is_keyword(v, "TRUE") || is_keyword(v, "FALSE")) {
            c->lit = Lit::Bool;
            c->flag = is_keyword(v, "TRUE");
        } else {
            return nullptr;
        }
        ++p_;
        if (!type_fits(*c)) return nullptr;
        return c;
    }

    static bool numeric_text(const std::string& s) {
        if (s.empty()) return false;
        size_t i = s[0] == '-' ? 1 : 0;
        if (i == s.size()) return false;
        for (; i < s.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        return s.size() < 20;
    }

    // A literal must be of the property's kind (a number may be quoted).
    static bool type_fits(Cond& c) {
        switch (c.property->type) {
        case CimType::String:
        case CimType::Reference:
            return c.lit == Lit::String;
        case CimType::Boolean:
            if (c.lit == Lit::Number && (c.number == 0 || c.number == 1)) {
                c.lit = Lit::Bool;
                c.flag = c.number == 1;
            }
            return c.lit == Lit::Bool;
        default:
            if (c.lit == Lit::String && numeric_text(c.text)) {
                c.lit = Lit::Number;
                c.number = std::strtoll(c.text.c_str(), nullptr, 10);
            }
            return c.lit == Lit::Number;
        }
    }

    const std::vector<Token>& t_;
    size_t p_ = 0;
    int depth_ = 0;  // groups open
    int terms_ = 0;  // conditions and groups read
    const ClassDef* cls_ = nullptr;
};

// WQL's three-valued comparison collapsed: a null never matches.
bool matches(const Cond& c, const Instance& inst) {
    if (c.kind == Cond::And) return matches(*c.left, inst) && matches(*c.right, inst);
    if (c.kind == Cond::Or) return matches(*c.left, inst) || matches(*c.right, inst);
    auto it = inst.find(c.property->name);
    if (it == inst.end() || it->second.vt == VT_NULL || it->second.vt == VT_EMPTY) return false;
    const Variant& v = it->second;
    bool equal = false;
    switch (c.lit) {
    case Lit::String:
        equal = equal_nocase(v.s, c.text);
        break;
    case Lit::Bool:
        equal = v.b == c.flag;
        break;
    case Lit::Number:
        if (v.vt == VT_BSTR) {
            // 64-bit numbers travel as text.
            char* end = nullptr;
            errno = 0;
            long long n = std::strtoll(v.s.c_str(), &end, 10);
            equal = errno == 0 && end != v.s.c_str() && *end == '\0' && n == c.number;
        } else {
            equal = v.i == c.number;
        }
        break;
    }
    return c.negate ? !equal : equal;
}

}  // namespace

uint32_t Services::ExecQuery(const std::string& language, const std::string& query,
                             std::vector<Object>& objects) const {
    if (!equal_nocase(language, "WQL")) return kInvalidQueryType;
    std::vector<Token> tokens;
    if (!lex(query, tokens)) return kInvalidQuery;
    const ClassDef* cls = nullptr;
    std::vector<const detail::Property*> selected;
    std::unique_ptr<Cond> where;
    uint32_t rc = Parser(tokens).parse(cls, selected, where);
    if (rc != kOk) return rc;
    std::vector<Instance> instances;
    cls->read(instances);
    for (const Instance& inst : instances) {
        if (where && !matches(*where, inst)) continue;
        Object o;
        for (const detail::Property* p : selected) {
            auto it = inst.find(p->name);
            o.emplace_back(p->name, it == inst.end() ? Variant::null() : it->second);
        }
        objects.push_back(std::move(o));
    }
    return kOk;
}

}  // namespace plat::wmi
