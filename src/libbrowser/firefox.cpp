// The browser profile and its manual proxy preferences.
#include "libbrowser/firefox.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_string.h"
#include "platform/folders.h"

namespace {

// Where Firefox keeps its profiles on Linux, beneath the home folder.
constexpr const char* kProfilesFolder = ".mozilla" QX_PATH_SEP_STR "firefox";
constexpr const char* kProfilesIni = "profiles.ini";
constexpr const char* kDefaultSuffix = ".default";
constexpr const char* kPrefsFile = "prefs.js";
// The preferences are read in pieces of at most 99 characters.
constexpr int kLineBuffer = 100;

// Adds a separator only when the folder does not already end in one.
std::string join(const std::string& folder, const char* name) {
    if (!folder.empty() && folder.back() == QX_PATH_SEP) return folder + name;
    return folder + QX_PATH_SEP_STR + name;
}

int copy_out(char* out, uint32_t size, const std::string& text) {
    // The size includes the terminating zero: a path of 10 characters needs a size of 11. On
    // failure the output is left untouched.
    if (text.size() + 1 > size) return -1;  // a cut path names another folder
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// The first ".default" of the name ends it.
bool default_profile_name(const char* name) {
    // "ab12.default" passes. "ab12.default-release" does not, and neither does
    // "a.default.default", since the first match is not at the end.
    const char* at = std::strstr(name, kDefaultSuffix);
    return at != nullptr && at[std::strlen(kDefaultSuffix)] == '\0';
}

// The default profile's folder as profiles.ini names it: the Default of the
// first [Install...] section (one per installation, Firefox 67 and later),
// else the Path of the [Profile...] section marked Default=1. Empty when the
// file is missing or names no folder that exists.
std::string default_in_profiles_ini(const std::string& profiles) {
    std::string text;
    // An empty result is no error for the caller, which then searches the profiles folder itself.
    if (qx_file_read_regular(join(profiles, kProfilesIni).c_str(), 256 * 1024, false, text) != QX_READ_OK)
        return std::string();
    // The sections stay in file order, which decides which one wins below. Within a section
    // emplace keeps the first value of a repeated key.
    struct Section {
        std::string name;
        std::map<std::string, std::string> keys;
    };
    std::vector<Section> sections;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack a newline: it then ends at the end of the text, and the next
        // start lies past it, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close != std::string::npos) sections.push_back({line.substr(1, close - 1), {}});
            continue;
        }
        // Splits at the first equals sign, so a path may contain others. Keys ahead of the first
        // section are dropped.
        const size_t eq = line.find('=');
        if (eq != std::string::npos && !sections.empty())
            sections.back().keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    // Turns a listed path into an existing folder, or into an empty string that makes the loops
    // below try the next section. A path starting with a slash is taken as it stands, even if it
    // is marked relative.
    const auto folder = [&](const std::string& path, bool relative) {
        if (path.empty()) return std::string();
        std::string full = relative && path[0] != '/' ? join(profiles, path.c_str()) : path;
        return qx_directory_exists(full.c_str()) == 0 ? full : std::string();
    };
    for (const Section& s : sections) {
        // Compares just the first seven characters, because the section name goes on with an
        // identifier for the installation.
        if (s.name.compare(0, 7, "Install") != 0) continue;
        auto d = s.keys.find("Default");
        if (d != s.keys.end()) {
            std::string found = folder(d->second, true);
            if (!found.empty()) return found;
        }
    }
    for (const Section& s : sections) {
        if (s.name.compare(0, 7, "Profile") != 0) continue;
        auto d = s.keys.find("Default");
        auto p = s.keys.find("Path");
        if (d == s.keys.end() || d->second != "1" || p == s.keys.end()) continue;
        auto r = s.keys.find("IsRelative");
        // A missing IsRelative counts as relative; only "0" turns it off. With Path=ab12.default
        // and IsRelative=1 the result is that name beneath the profiles folder.
        std::string found = folder(p->second, r == s.keys.end() || r->second != "0");
        if (!found.empty()) return found;
    }
    return std::string();
}

// Each key runs up to the start of its value, so the value begins right after the matched text.
// The host key includes the closing quote of the preference's name, which keeps it from matching
// the "_port" preference.
struct ProxyKeys {
    const char* fn;
    const char* host;  // user_pref("<name>", "
    const char* port;  // user_pref("<name>_port", 
};

const ProxyKeys kHttp = {"ff_get_manual_http_proxy", "user_pref(\"network.proxy.http\", \"",
                         "user_pref(\"network.proxy.http_port\", "};
const ProxyKeys kSsl = {"ff_get_manual_https_proxy", "user_pref(\"network.proxy.ssl\", \"",
                        "user_pref(\"network.proxy.ssl_port\", "};

bool starts_with_key(const char* line, const char* key) {
    return qx_strnicmp(line, key, std::strlen(key)) == 0;
}

// The decimal number at the start of text (blanks before it allowed): a port
// only from 1 to 65535.
bool parse_port(const char* text, size_t len, uint16_t* port) {
    size_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) ++i;
    unsigned long value = 0;
    size_t digits = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        // Checking after each digit keeps the number from overflowing however many digits follow:
        // the value never exceeds 655359 before it is refused.
        if (value > 65535) return false;
    }
    // Refuses text without digits as well as port 0, and leaves *port unchanged.
    if (digits == 0 || value == 0) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

int manual_proxy(const ProxyKeys& keys, char* host, uint32_t host_size, uint16_t* port) {
    if (host == nullptr || host_size == 0 || port == nullptr) {
        QX_LOG(QX_LOG_ERROR, keys.fn, "invalid input");
        return -1;
    }
    char profile[QX_PATH_MAX];
    if (ff_get_profile_path(profile, sizeof profile) != 0) {
        QX_LOG(QX_LOG_DEBUG, keys.fn, "unable to get firefox profile path");
        return -1;
    }
    std::string prefs = join(profile, kPrefsFile);
    if (qx_file_exists(prefs.c_str()) != 0) return -1;
    FILE* f = std::fopen(prefs.c_str(), "re");
    if (f == nullptr) return -1;

    const size_t host_key = std::strlen(keys.host);
    const size_t port_key = std::strlen(keys.port);
    char line[kLineBuffer];
    // Only a piece that begins a line is a line: the rest of a longer line
    // is a preference's value, whatever it holds.
    bool line_start = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        bool this_starts = line_start;
        size_t len = std::strlen(line);
        // A line of 250 characters including its newline arrives as pieces of 99, 99 and 52. The
        // first is examined and the other two are skipped; the newline at the end of the third
        // marks the next piece as the start of a line.
        line_start = len > 0 && line[len - 1] == '\n';
        if (!this_starts || line[0] == '#') continue;
        if (starts_with_key(line, keys.host)) {
            const char* value = line + host_key;
            const char* end = std::strchr(value, '"');
            // The HTTP key takes 33 of the 99 characters, which leaves room for a host of 65 and
            // its closing quote. Reading stops with a break rather than a return, so that the file
            // is still closed below.
            if (end == nullptr) break;
            size_t n = static_cast<size_t>(end - value);
            // Strictly less leaves room for the terminating zero. A host that does not fit is not
            // cut short, since a shortened name would be a different host.
            if (n < host_size) {
                std::memcpy(host, value, n);
                host[n] = '\0';
            }
        } else if (starts_with_key(line, keys.port)) {
            const char* value = line + port_key;
            const char* end = std::strchr(value, ')');
            if (end == nullptr) break;
            // The result is ignored, so a bad port leaves *port as the caller set it. For a value
            // of 8080 followed by the closing bracket, the length passed is 4.
            parse_port(value, static_cast<size_t>(end - value), port);
        }
    }
    std::fclose(f);
    // The host alone decides the result: a host without a usable port still gives 0, so callers
    // should set *port beforehand. An empty host in the preferences gives -1.
    return host[0] != '\0' ? 0 : -1;
}

}  // namespace

int ff_get_profile_path(char* out, uint32_t size) {
    static const char* fn = "ff_get_profile_path";
    if (out == nullptr || size == 0) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    std::string home;
    if (!plat::folder_path(plat::Folder::UserProfile, home)) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to get users home folder");
        return -1;
    }
    std::string profiles = join(home, kProfilesFolder);
    if (qx_directory_exists(profiles.c_str()) != 0) return -1;
    // The browser's own list names the default profile.
    std::string listed = default_in_profiles_ini(profiles);
    // A listed folder is final: if its path does not fit the buffer, the call fails instead of
    // falling back to another profile.
    if (!listed.empty()) return copy_out(out, size, listed);
    qx_dir dir;
    if (qx_directory_open(profiles.c_str(), &dir) != 0) return -1;
    int rc = -1;
    // The loop looks at dir.name before the first read, as opening the directory already supplies
    // the first entry. A continue jumps to the loop's condition and so moves on to the next entry.
    do {
        if (!default_profile_name(dir.name)) continue;
        std::string candidate = join(profiles, dir.name);
        // An ordinary file whose name ends in ".default" is passed over, and the search goes on.
        if (qx_directory_exists(candidate.c_str()) == 0) {
            rc = copy_out(out, size, candidate);
            // Leaves the loop instead of returning, so that the directory is closed on this path
            // too.
            break;
        }
    } while (qx_directory_read(&dir) == 0);
    qx_directory_close(&dir);
    return rc;
}

int ff_get_manual_http_proxy(char* host, uint32_t host_size, uint16_t* port) {
    return manual_proxy(kHttp, host, host_size, port);
}

// Firefox keeps the proxy for HTTPS under the "ssl" preferences, hence kSsl.
int ff_get_manual_https_proxy(char* host, uint32_t host_size, uint16_t* port) {
    return manual_proxy(kSsl, host, host_size, port);
}
