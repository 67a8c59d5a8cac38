/*
 * Reads a whole file below /proc/<pid> into a string, up to a size limit; on failure the string is
 * empty and errno tells why.
 */
#include "platform/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

bool read_proc_file(pid_t pid, const char* leaf, std::string& out, size_t limit) {
    out.clear();
    if (pid <= 0 || leaf == nullptr) {
        errno = EINVAL;
        return false;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the read's error is kept across it.
            const int saved = errno;  // ESRCH: it ended while being read
            close(fd);
            out.clear();
            errno = saved;
            return false;
        }
        // Checked before appending: with a limit of 4096, exactly 4096 bytes pass and 4097 fail
        // with EFBIG.
        if (out.size() + static_cast<size_t>(n) > limit) {
            close(fd);
            out.clear();
            errno = EFBIG;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace plat
