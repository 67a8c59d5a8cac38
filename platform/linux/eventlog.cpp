#include "platform/eventlog.h"

#include <paths.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// openlog(3) keeps the identity pointer, not a copy: the buffer lives for the
// process and changes only under the mutex, between closelog and openlog.
std::mutex g_mutex;
char g_ident[4096];
bool g_open = false;
bool g_to_stderr = false;  // no log daemon listens: records go to standard error
bool g_journal = false;    // standard error is a journal stream

int priority(plat_eventlog_type type)
{
    switch (type) {
    case PLAT_EVENTLOG_ERROR:
        return LOG_ERR;
    case PLAT_EVENTLOG_WARNING:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

// Whether a daemon takes records on the log socket, tried as the C library
// sends them (datagrams, else a stream).
bool daemon_listens()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", _PATH_LOG);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true;  // nothing to tell: leave it to syslog(3)
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const int error = errno;
        close(fd);
        if (ok)
            return true;
        if (error != EPROTOTYPE)
            return false;
    }
    return false;
}

// $JOURNAL_STREAM names the device and inode of the stream the service
// manager connected to the journal; it counts only while standard error is it.
bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    if (!stream || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || fstat(STDERR_FILENO, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// One line per record, written at once: "ident[pid]: text" on a console, the
// journal's "<priority>" prefix on a journal stream. The record's line breaks
// become blanks.
void write_stderr(const char* ident, plat_eventlog_type type, const char* text)
{
    std::string line;
    if (g_journal)
        line = "<" + std::to_string(priority(type)) + ">";
    line += ident;
    line += "[" + std::to_string(getpid()) + "]: ";
    for (const char* p = text; *p; ++p) {
        if (*p == '\n' || *p == '\r') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
        } else {
            line += *p;
        }
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    line += '\n';
    for (size_t done = 0; done < line.size();) {
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int plat_eventlog_report(const char* source, plat_eventlog_type type, const char* text)
{
    if (!text)
        return -1;
    if (!source)
        source = "";
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_open || strncmp(g_ident, source, sizeof g_ident - 1) != 0) {
        if (g_open && !g_to_stderr)
            closelog();
        strncpy(g_ident, source, sizeof g_ident - 1);
        g_ident[sizeof g_ident - 1] = '\0';
        g_to_stderr = !daemon_listens();
        g_journal = g_to_stderr && stderr_is_journal();
        if (!g_to_stderr)
            openlog(g_ident, LOG_PID, LOG_USER);
        g_open = true;
    }
    if (g_to_stderr)
        write_stderr(g_ident, type, text);
    else
        syslog(priority(type), "%s", text);
    return 0;
}

void plat_eventlog_close()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_open && !g_to_stderr)
        closelog();
    g_open = false;
    g_to_stderr = false;
}
