#include "platform/os_version.h"

#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// os-release is a few hundred bytes; anything past this is not one.
constexpr size_t kMaxFile = 64 * 1024;

// Empty when LUKOVA_ROOT is not a usable root: nothing is read then.
std::string release_path()
{
    std::string root;
    if (!plat::root_prefix(root))
        return "";
    std::string etc = root + "/etc/os-release";
    struct stat st;
    if (stat(etc.c_str(), &st) == 0 || errno != ENOENT)
        return etc;
    return root + "/usr/lib/os-release";
}

bool read_file(const std::string& path, std::string& out)
{
    if (path.empty())
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kMaxFile) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// The value of one assignment line in shell style: double quotes with
// backslash escapes of $ " ` \, single quotes taken literally, or a bare word.
std::string parse_value(const std::string& v)
{
    std::string out;
    size_t i = 0;
    if (!v.empty() && v[0] == '"') {
        for (i = 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size() && strchr("$\"`\\", v[i + 1]))
                ++i;
            out += v[i];
        }
        return out;
    }
    if (!v.empty() && v[0] == '\'') {
        size_t end = v.find('\'', 1);
        return v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    for (i = 0; i < v.size() && v[i] != ' ' && v[i] != '\t'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size())
            ++i;
        out += v[i];
    }
    return out;
}

bool lookup(const std::string& text, const char* key, std::string& value)
{
    bool found = false;
    size_t keylen = strlen(key);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#')
            continue;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.compare(b, keylen, key) == 0 && line.size() > b + keylen && line[b + keylen] == '=') {
            value = parse_value(line.substr(b + keylen + 1));
            found = true;  // the last assignment wins, as in the shell
        }
    }
    return found;
}

bool copy_out(const std::string& s, char* out, size_t size)
{
    if (!out || size == 0 || s.size() >= size)
        return false;
    memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

bool parse_u32(const char* s, char** end, uint32_t& v)
{
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    unsigned long n = strtoul(s, end, 10);
    if (errno != 0 || n > 0xFFFFFFFFul)
        return false;
    v = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

int plat_os_release_path(char* out, size_t size)
{
    std::string path = release_path();
    return (!path.empty() && copy_out(path, out, size)) ? 0 : -1;
}

int plat_os_release_value(const char* key, char* out, size_t size)
{
    if (!key || !*key || !out || size == 0)
        return -1;
    std::string text, value;
    if (!read_file(release_path(), text) || !lookup(text, key, value))
        return -1;
    return copy_out(value, out, size) ? 0 : -1;
}

int plat_os_version_read(plat_os_version* out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    std::string text, value;
    if (!read_file(release_path(), text) || !lookup(text, "LUKOVA_WINDOWS_VERSION", value))
        return -1;

    plat_os_version v{};
    char* p = nullptr;
    if (!parse_u32(value.c_str(), &p, v.major) || *p != '.' || !parse_u32(p + 1, &p, v.minor))
        return -1;
    if (*p == '.' && !parse_u32(p + 1, &p, v.build))
        return -1;
    if (*p != '\0')
        return -1;

    v.platform_id = PLAT_OS_PLATFORM_NT;
    if (lookup(text, "LUKOVA_WINDOWS_PLATFORM", value)) {
        if (!parse_u32(value.c_str(), &p, v.platform_id) || *p != '\0')
            return -1;
    }
    v.product_type = PLAT_OS_WORKSTATION;
    if (lookup(text, "LUKOVA_WINDOWS_PRODUCT_TYPE", value)) {
        if (!parse_u32(value.c_str(), &p, v.product_type) || *p != '\0')
            return -1;
    }
    if (lookup(text, "LUKOVA_WINDOWS_SERVICE_PACK", value) &&
        !copy_out(value, v.service_pack, sizeof v.service_pack))
        return -1;
    *out = v;
    return 0;
}

int plat_os_machine(char* out, size_t size)
{
    struct utsname u;
    if (!out || size == 0 || uname(&u) != 0)
        return -1;
    return copy_out(u.machine, out, size) ? 0 : -1;
}
