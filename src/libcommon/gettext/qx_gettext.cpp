// Our own reader of GNU gettext message catalogues.
//
// A catalogue is read whole into memory (at most 1 MiB) rather than mapped: a
// mapping of a file that is cut short under it faults on the next read. Every
// catalogue once loaded is kept in a process-wide store for the life of the
// process (one copy per distinct content of a path), so that the translations
// handed out never move: a change of locale, a re-binding or an unbind only
// changes which catalogue a binding points at.
#include "libcommon/gettext/qx_gettext.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/gettext/mo_catalogue.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "platform/folders.h"

namespace {

constexpr size_t kNameMax = 260;  // domains, folders and locales stay below this
constexpr size_t kMaxCatalogue = 1048576;
const char kDefaultDomain[] = "messages";

using Catalogue = MoCatalogue;

struct Binding {
    std::string domain;
    std::string directory;
    const Catalogue* loaded = nullptr;  // null: not loaded
    std::string loaded_path;
};

struct State {
    // Newest first; the built-in binding is always the last element.
    std::vector<std::unique_ptr<Binding>> bindings;
    char default_domain[kNameMax] = "messages";
    char current_locale[kNameMax] = "";
    bool have_last = false;
    std::string last_domain, last_category, last_locale;
    // Every catalogue ever loaded, by path, never freed (see the file comment).
    std::map<std::string, std::vector<std::unique_ptr<Catalogue>>> store;

    State() {
        bindings.push_back(std::make_unique<Binding>());
        reset_builtin();
    }

    // The built-in binding: the distribution's locale folder.
    void reset_builtin() {
        Binding& b = *bindings.back();
        b.domain = kDefaultDomain;
        if (!plat::under_root("/usr/share/locale", b.directory)) b.directory = "/usr/share/locale";
        b.loaded = nullptr;
        b.loaded_path.clear();
    }
};

State& state() {
    // Deliberately never destroyed: the translations it holds are handed out.
    static State* s = new State();
    return *s;
}

const char* category_name(int category) {
    switch (category) {
        case QX_LC_COLLATE: return "LC_COLLATE";
        case QX_LC_CTYPE: return "LC_CTYPE";
        case QX_LC_MONETARY: return "LC_MONETARY";
        case QX_LC_NUMERIC: return "LC_NUMERIC";
        case QX_LC_TIME: return "LC_TIME";
        case QX_LC_MESSAGES: return "LC_MESSAGES";
        default: return nullptr;
    }
}

Binding* find_binding(const char* domain) {
    for (auto& b : state().bindings)
        if (b->domain == domain) return b.get();
    return nullptr;
}

// The catalogue of the file at path, from the store when one with the same
// bytes was read before, else parsed now; null when the file cannot be read or
// is refused.
const Catalogue* catalogue_for(const std::string& path) {
    // The distribution's catalogues may be links; nothing waits on a FIFO.
    std::string data;
    if (qx_file_read_regular(path.c_str(), kMaxCatalogue, false, data, true) != QX_READ_OK) return nullptr;
    auto& kept = state().store[path];
    for (const auto& c : kept)
        if (c->data == data) return c.get();
    auto c = std::make_unique<Catalogue>();
    c->data = std::move(data);
    if (!mo_parse(*c)) return nullptr;
    kept.push_back(std::move(c));
    return kept.back().get();
}

bool load(Binding& b, const std::string& path, bool force) {
    if (b.loaded != nullptr && !force && b.loaded_path == path) return true;
    b.loaded = nullptr;
    b.loaded_path.clear();
    const Catalogue* c = catalogue_for(path);
    if (c == nullptr) return false;
    b.loaded = c;
    b.loaded_path = path;
    return true;
}

bool find_and_load(Binding& b, const char* category, const char* locale, bool force) {
    if (std::strchr(category, '/') != nullptr || b.domain.find('/') != std::string::npos)
        return false;
    std::string list = locale;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "C" || entry == "POSIX") return false;
        // A locale may come from outside; it must not lead out of the folder.
        if (entry.find('/') != std::string::npos || entry == "." || entry == "..") continue;
        std::string path = b.directory + "/" + entry + "/" + category + "/" + b.domain + ".mo";
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (load(b, path, force)) return true;
    }
    return false;
}

// "de_AT.UTF-8@euro" -> "de-at"; empty for C and POSIX.
std::string rfc1766(std::string name) {
    size_t cut = name.find_first_of(".@");
    if (cut != std::string::npos) name.resize(cut);
    if (name == "C" || name == "POSIX") return "";
    for (char& ch : name) {
        if (ch == '_') ch = '-';
        else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return name;
}

// The machine's default language from its locale settings file.
bool system_language(std::string& out) {
    for (const char* rel : {"/etc/locale.conf", "/etc/default/locale"}) {
        std::string path;
        if (!plat::under_root(rel, path)) return false;
        std::string text;
        if (qx_file_read_regular(path.c_str(), 64 * 1024, false, text, true) != QX_READ_OK) continue;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 5, "LANG=") != 0) continue;
            std::string value = line.substr(5);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            out = rfc1766(value);
            if (!out.empty()) return true;
        }
    }
    return false;
}

bool fits(const std::string& text, char* buffer, size_t size) {
    if (buffer == nullptr || text.size() + 1 > size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

const char* qx_bindtextdomain(const char* domain, const char* directory) {
    if (domain == nullptr || domain[0] == '\0' || std::strlen(domain) >= kNameMax) return nullptr;
    if (directory == nullptr) directory = "";
    const size_t dlen = std::strlen(directory);
    if (dlen >= kNameMax) return nullptr;
    if (dlen > 2 && directory[0] != '/') return nullptr;
    Binding* b = find_binding(domain);
    if (b != nullptr) {
        b->directory = directory;
        b->loaded = nullptr;
        b->loaded_path.clear();
        return domain;
    }
    auto made = std::make_unique<Binding>();
    made->domain = domain;
    made->directory = directory;
    auto& list = state().bindings;
    list.insert(list.begin(), std::move(made));
    return domain;
}

const char* qx_textdomain(const char* domain) {
    State& s = state();
    if (domain == nullptr) return s.default_domain;
    if (std::strlen(domain) >= kNameMax) return nullptr;
    std::strcpy(s.default_domain, domain[0] == '\0' ? kDefaultDomain : domain);
    return s.default_domain;
}

void qx_unbind_textdomains() {
    auto& list = state().bindings;
    list.erase(list.begin(), list.end() - 1);
    state().reset_builtin();
    state().have_last = false;
}

const char* qx_dcngettext(const char* domain, const char* msgid, const char* msgid_plural,
                          unsigned long count, int category, const char* locale) {
    const char* untranslated = count == 1 ? msgid : msgid_plural;
    if (untranslated == nullptr) return nullptr;
    State& s = state();
    const char* dom = domain != nullptr ? domain : s.default_domain;
    const char* cat = category_name(category);
    if (cat == nullptr) return untranslated;

    char loc[kNameMax];
    if (locale != nullptr) {
        if (std::strlen(locale) >= kNameMax) return untranslated;
        std::strcpy(loc, locale);
    } else if (get_locale(loc, sizeof loc) != 0) {
        return untranslated;
    }
    const bool dash = std::strchr(loc, '-') != nullptr;
    std::strcpy(s.current_locale, loc);

    Binding* b = find_binding(dom);
    if (b == nullptr) {
        if (qx_bindtextdomain(dom, "") == nullptr) return untranslated;
        b = find_binding(dom);
    }

    if (s.have_last && b->loaded != nullptr && s.last_domain == dom && s.last_category == cat &&
        s.last_locale == s.current_locale) {
        const char* t = mo_lookup(b->loaded, untranslated);
        return t != nullptr ? t : untranslated;
    }

    bool force = !s.have_last || s.last_locale != s.current_locale;
    bool found = find_and_load(*b, cat, s.current_locale, force);
    if (!found && dash) {
        *std::strchr(s.current_locale, '-') = '\0';
        force = !s.have_last || s.last_locale != s.current_locale;
        found = find_and_load(*b, cat, s.current_locale, force);
    }
    if (!found) return untranslated;

    s.have_last = true;
    s.last_domain = dom;
    s.last_category = cat;
    s.last_locale = s.current_locale;
    const char* t = mo_lookup(b->loaded, untranslated);
    return t != nullptr ? t : untranslated;
}

const char* qx_gettext_locale(const char* msgid, const char* locale) {
    return qx_dcngettext(nullptr, msgid, nullptr, 1, QX_LC_MESSAGES, locale);
}

const char* qx_gettext(const char* msgid) {
    return qx_dcngettext(nullptr, msgid, nullptr, 1, QX_LC_MESSAGES, nullptr);
}

const char* qx_dgettext(const char* domain, const char* msgid) {
    return qx_dcngettext(domain, msgid, nullptr, 1, QX_LC_MESSAGES, nullptr);
}

const char* qx_ngettext(const char* msgid, const char* msgid_plural, unsigned long count) {
    return qx_dcngettext(nullptr, msgid, msgid_plural, count, QX_LC_MESSAGES, nullptr);
}

const char* qx_dngettext(const char* domain, const char* msgid, const char* msgid_plural,
                         unsigned long count) {
    return qx_dcngettext(domain, msgid, msgid_plural, count, QX_LC_MESSAGES, nullptr);
}

const char* qx_dcgettext(const char* domain, const char* msgid, int category) {
    return qx_dcngettext(domain, msgid, nullptr, 1, category, nullptr);
}

const char* qx_textdomain_charset() {
    Binding* b = find_binding(state().default_domain);
    if (b == nullptr || b->loaded == nullptr) return "";
    return b->loaded->charset.c_str();
}

int get_locale(char* buffer, size_t size) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && v[0] != '\0') return fits(v, buffer, size) ? 0 : -1;
    }
    std::string lang;
    if (system_language(lang)) return fits(lang, buffer, size) ? 0 : -1;
    QX_LOG(QX_LOG_TRACE, "get_locale",
           "Could not retrieve Locale using the IMultiLanguage COM Interface.");
    std::string name = nl_langinfo(_NL_ADDRESS_LANG_AB);
    if (name.empty()) return -1;
    std::string country = nl_langinfo(_NL_ADDRESS_COUNTRY_AB2);
    if (!country.empty() && name.size() + 1 + country.size() + 1 <= size) name += "-" + country;
    return fits(name, buffer, size) ? 0 : -1;
}
