// Run-time library loading with the publisher-signature check.
#include "libcommon/qx_dlhandler.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"

namespace {

bool empty(const char* s) { return !s || !*s; }

const char* dl_error_text() {
    const char* e = dlerror();
    return e ? e : "";
}

int open_regular(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The dynamic loader knows a library by every name it was opened under and
// answers a later open of such a name with that library, without looking at
// the file the name now stands for. Libraries are opened here as
// "/proc/self/fd/N", so each such name is remembered with the file (device,
// inode) it was last opened for: it is used again only for that same file,
// and a descriptor with another number is taken otherwise. A name the loader
// does not know makes it open the descriptor and compare that file with the
// libraries it holds, so what it answers is always the descriptor's file.
// (A library's inode cannot be reused while the library is mapped.)
struct FdNames {
    std::recursive_mutex mutex;  // a library's constructor may load another
    std::unordered_map<int, std::pair<dev_t, ino_t>> file;
};
FdNames& fd_names() {
    static FdNames* names = new FdNames;  // lives to the end of the process
    return *names;
}

// Maps the library from the open file `fd`.
void* dlopen_fd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    FdNames& names = fd_names();
    std::lock_guard<std::recursive_mutex> lock(names.mutex);
    std::vector<int> extra;
    void* handle = nullptr;
    int use = fd;
    for (int attempt = 0; attempt < 32 && use >= 0; ++attempt) {
        auto known = names.file.find(use);
        if (known == names.file.end() || known->second == id) {
            char name[64];
            snprintf(name, sizeof name, "/proc/self/fd/%d", use);
            handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (handle) names.file[use] = id;
            break;
        }
        use = fcntl(fd, F_DUPFD_CLOEXEC, use + 1);
        if (use >= 0) extra.push_back(use);
    }
    int saved = errno;
    for (int d : extra) close(d);
    errno = saved;
    return handle;
}

// The DT_NEEDED names of an ELF64 file.
bool read_exact(int fd, void* buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done, off + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

std::vector<std::string> needed_libraries(int fd) {
    std::vector<std::string> names;
    Elf64_Ehdr eh;
    if (!read_exact(fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
        eh.e_phnum > 256)
        return names;
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    if (!read_exact(fd, ph.data(), ph.size() * sizeof(Elf64_Phdr), static_cast<off_t>(eh.e_phoff))) return names;
    const Elf64_Phdr* dyn = nullptr;
    for (const Elf64_Phdr& p : ph)
        if (p.p_type == PT_DYNAMIC) dyn = &p;
    if (!dyn || dyn->p_filesz == 0 || dyn->p_filesz > (1 << 20)) return names;
    std::vector<Elf64_Dyn> entries(dyn->p_filesz / sizeof(Elf64_Dyn));
    if (!read_exact(fd, entries.data(), entries.size() * sizeof(Elf64_Dyn), static_cast<off_t>(dyn->p_offset)))
        return names;
    uint64_t strtab = 0, strsz = 0;
    std::vector<uint64_t> needed;
    for (const Elf64_Dyn& d : entries) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
        if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    }
    if (!strtab || !strsz || strsz > (16 << 20)) return names;
    // The string table's address, as a file offset.
    off_t stroff = -1;
    for (const Elf64_Phdr& p : ph)
        if (p.p_type == PT_LOAD && strtab >= p.p_vaddr && strtab + strsz <= p.p_vaddr + p.p_filesz)
            stroff = static_cast<off_t>(p.p_offset + (strtab - p.p_vaddr));
    if (stroff < 0) return names;
    std::string table(strsz, '\0');
    if (!read_exact(fd, table.data(), table.size(), stroff)) return names;
    for (uint64_t off : needed) {
        if (off >= table.size()) continue;
        names.emplace_back(table.c_str() + off);
    }
    return names;
}

std::string dir_of(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    return std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
}

// Loads the dependencies of the library open at fd that lie in its own folder,
// each checked with `signer` first (when one is given) and mapped from that
// open file. The handles are returned for release once the library holds them.
bool preload_folder_dependencies(int fd, const std::string& dir, const char* signer, int depth,
                                 std::vector<void*>* handles) {
    static const char* fn = "qx_dl_load_alt";
    if (depth > 8) return false;
    for (const std::string& name : needed_libraries(fd)) {
        if (name.empty() || name.find('/') != std::string::npos) continue;
        std::string dep = (dir == "/" ? "" : dir) + "/" + name;
        int dfd = open_regular(dep.c_str());
        if (dfd < 0) continue;  // not in the folder: found the usual way
        bool ok = empty(signer) == false
                      ? qx_file_verify_fd(dfd, dep.c_str(), signer, QX_SIGNATURE_TYPE, QX_DEFAULT_KILLDATE) == 0
                      : true;
        if (!ok) {
            QX_LOG(QX_LOG_ERROR, fn, "file signature invalid, not loading library (%s).", dep.c_str());
            close(dfd);
            return false;
        }
        if (!preload_folder_dependencies(dfd, dir, signer, depth + 1, handles)) {
            close(dfd);
            return false;
        }
        void* h = dlopen_fd(dfd);
        qx_save_last_error();
        close(dfd);
        if (!h) {
            QX_LOG(QX_LOG_WARN, fn, "unable to load (%s): %u", dep.c_str(), static_cast<unsigned>(qx_get_last_error()));
            QX_LOG(QX_LOG_DEBUG, fn, "%s", dl_error_text());
            return false;
        }
        handles->push_back(h);
    }
    return true;
}

// The holder of the system's C library for qx_dl_load_no_signature.
void** g_system_lib = nullptr;

}  // namespace

void* qx_dl_load(const char* path, const char* signer) {
    static const char* fn = "qx_dl_load";
    if (!path) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return nullptr;
    }
    void* handle = nullptr;
    if (!empty(signer)) {
        if (!qx_path_is_absolute(path)) {
            QX_LOG(QX_LOG_ERROR, fn, "path not absolute, file signature not checked (%s)", path);
            return nullptr;
        }
        // A file that cannot be opened is the verifier's to refuse, as any
        // other it cannot vouch for.
        int fd = open_regular(path);
        if (fd < 0) qx_save_last_error();
        if (qx_file_verify_fd(fd, path, signer, QX_SIGNATURE_TYPE, QX_DEFAULT_KILLDATE) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "file signature invalid, not loading library (%s).", path);
            if (fd >= 0) close(fd);
            return nullptr;
        }
        handle = dlopen_fd(fd);
        qx_save_last_error();
        close(fd);
    } else {
        // No signer: a bare name takes the loader's usual search order. An
        // empty one names no library, though the loader would answer it with
        // the program itself.
        if (*path) {
            handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
            qx_save_last_error();
        } else {
            qx_set_last_error(ENOENT);
        }
    }
    if (!handle) {
        QX_LOG(QX_LOG_WARN, fn, "unable to load (%s): %u", path, static_cast<unsigned>(qx_get_last_error()));
        QX_LOG(QX_LOG_DEBUG, fn, "%s", dl_error_text());
        return nullptr;
    }
    QX_LOG(QX_LOG_TRACE, fn, "file signature verified and library (%s) loaded", path);
    return handle;
}

void* qx_dl_load_alt(const char* path, const char* signer) {
    static const char* fn = "qx_dl_load_alt";
    if (!path) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input (%s)\n", "(null)");
        return nullptr;
    }
    // The signature first, whatever the signer (a null one is let through by
    // the verifier, an empty one refused).
    int fd = -1;
    int verified;
    if (signer) {
        fd = open_regular(path);
        if (fd < 0) qx_save_last_error();
        verified = qx_file_verify_fd(fd, path, signer, QX_SIGNATURE_TYPE, QX_DEFAULT_KILLDATE);
    } else {
        verified = qx_file_verify(path, signer, QX_SIGNATURE_TYPE);
    }
    if (verified < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "file signature invalid, not loading library (%s).", path);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (!qx_path_is_absolute(path)) {
        QX_LOG(QX_LOG_ERROR, fn, "path not absolute, file signature not checked (%s)", path);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (fd < 0) fd = open_regular(path);
    if (fd < 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_WARN, fn, "unable to load (%s): %u", path, static_cast<unsigned>(qx_get_last_error()));
        return nullptr;
    }

    std::vector<void*> deps;
    void* handle = nullptr;
    if (preload_folder_dependencies(fd, dir_of(path), signer, 0, &deps)) {
        handle = dlopen_fd(fd);
        qx_save_last_error();
    }
    close(fd);
    // The library now holds its dependencies itself.
    for (void* d : deps) dlclose(d);
    if (!handle) {
        QX_LOG(QX_LOG_WARN, fn, "unable to load (%s): %u", path, static_cast<unsigned>(qx_get_last_error()));
        QX_LOG(QX_LOG_DEBUG, fn, "%s", dl_error_text());
        return nullptr;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "library (%s) loaded", path);
    return handle;
}

void* qx_dl_load_no_signature(const char* path) {
    static const char* fn = "qx_dl_load_no_signature";
    if (empty(path)) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return nullptr;
    }
    // The platform's loader never searches the current directory, so there is
    // no search path to narrow around this load; the holder still lives only
    // for the call.
    load_system_lib();
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle) QX_LOG(QX_LOG_DEBUG, fn, "%s has been loaded successfully with no signature verification", path);
    free_system_lib();
    return handle;
}

void* qx_dl_load_global() {
    QX_LOG(QX_LOG_ERROR, "qx_dl_load_global", "unsupported call on this platform");
    return nullptr;
}

void* qx_dl_getfunc(void* handle, const char* name) {
    void* f = (handle && name) ? dlsym(handle, name) : nullptr;
    if (!f) {
        QX_LOG(QX_LOG_WARN, "qx_dl_getfunc", "unable to get symbol %s: %u", name ? name : "(null)",
               static_cast<unsigned>(qx_get_last_error()));
        return nullptr;
    }
    return f;
}

int qx_dl_free(void* handle) {
    if (!handle) return 1;
    return dlclose(handle) == 0 ? 0 : 1;
}

int load_system_lib() {
    static const char* fn = "load_system_lib";
    g_system_lib = static_cast<void**>(calloc(1, sizeof(void*)));
    if (!g_system_lib) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to Allocate memory ...");
        return -1;
    }
    // The system folder is the C library's own.
    std::string path;
    if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD)) {
        struct link_map* map = nullptr;
        if (dlinfo(libc, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && strchr(map->l_name, '/'))
            path = dir_of(map->l_name) + "/libc.so.6";
        dlclose(libc);
    }
    if (!path.empty()) *g_system_lib = qx_dl_load(path.c_str(), nullptr);
    if (path.empty() || !*g_system_lib) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to initialize kernel32.dll");
        free(g_system_lib);
        g_system_lib = nullptr;
        return -1;
    }
    return 0;
}

void free_system_lib() {
    if (!g_system_lib) return;
    if (*g_system_lib) qx_dl_free(*g_system_lib);
    free(g_system_lib);
    g_system_lib = nullptr;
}
