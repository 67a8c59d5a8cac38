#include "libtavcommon/CommandExec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "libcommon/qx_child.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libqxtransport/qx_transport.h"

namespace {

constexpr size_t kCommandLineSize = 1024;
constexpr size_t kReadChunk = 1023;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The argument vector of a command line, by the rules a Windows program's
// start-up code applies: the program name runs to the next blank, or between
// double quotes without escapes; in the arguments, blanks outside quotes
// separate, 2n backslashes before a quote give n backslashes and the quote
// opens or closes a group, 2n+1 give n backslashes and a literal quote, other
// backslashes stand for themselves, and "" inside a group is a literal quote.
std::vector<std::string> split_command_line(const char* line) {
    std::vector<std::string> argv;
    const char* p = line;
    while (blank(*p)) ++p;
    if (*p == '\0') return argv;
    std::string program;
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') program += *p++;
        if (*p == '"') ++p;
    } else {
        while (*p != '\0' && !blank(*p)) program += *p++;
    }
    argv.push_back(program);
    for (;;) {
        while (blank(*p)) ++p;
        if (*p == '\0') break;
        std::string arg;
        bool quoted = false;
        while (*p != '\0' && (quoted || !blank(*p))) {
            if (*p == '\\') {
                size_t n = 0;
                while (*p == '\\') {
                    ++n;
                    ++p;
                }
                if (*p == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++p;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (*p == '"') {
                if (quoted && p[1] == '"') {
                    arg += '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                arg += *p++;
            }
        }
        argv.push_back(arg);
    }
    return argv;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

int CCommandExec::Execute(const char* commandLine, std::string& output) {
    const char* fn = "CCommandExec::Execute";
    if (commandLine == nullptr) return QX_ERR_INVALID;
    char line[kCommandLineSize];
    qx_transport_strlcpy(line, commandLine, sizeof line);

    int out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
        qx_save_last_error();
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "CreatePipe");
        for (int& fd : out_pipe) close_fd(fd);
        for (int& fd : in_pipe) close_fd(fd);
        return QX_ERR_INVALID;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Executing Command line = %s ", line);

    // The process-wide child table starts it (without a shell, the program
    // looked up in PATH) and collects it when it ends; it is not waited for.
    qx_child::Spec spec;
    spec.argv = split_command_line(line);
    if (!spec.argv.empty()) spec.path = spec.argv[0];
    spec.stdio[0] = in_pipe[0];
    spec.stdio[1] = out_pipe[1];
    spec.stdio[2] = out_pipe[1];
    pid_t pid = -1;
    int e = spec.argv.empty() ? ENOENT : qx_child::spawn(spec, &pid);
    if (e != 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "CreateProcessA %0x Command line : %s ", static_cast<unsigned>(e), line);
        for (int& fd : out_pipe) close_fd(fd);
        for (int& fd : in_pipe) close_fd(fd);
        return QX_ERR_GENERAL;
    }
    // Nothing is ever written to the child's input: it sees its end at once
    // instead of waiting on it while we wait on its output.
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    int rc = close(out_pipe[1]);
    out_pipe[1] = -1;
    if (rc != 0) {
        qx_save_last_error();
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "CloseHandle");
        close_fd(out_pipe[0]);
        return QX_ERR_GENERAL;
    }

    std::string response;
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Each piece counts as text: it ends at its first zero byte.
        response.append(chunk, strnlen(chunk, static_cast<size_t>(n)));
    }
    close_fd(out_pipe[0]);
    output += response;
    QX_LOG(QX_LOG_DEBUG, fn, "Execute Response = %s ", response.c_str());
    return 0;
}

int CCommandExec::ExecuteLines(const char* commandLine, std::list<std::string>& lines) {
    if (commandLine == nullptr) return QX_ERR_INVALID;
    std::string output;
    int rc = Execute(commandLine, output);
    if (rc == 0) SplitLines(output, lines);
    return rc;
}

int CCommandExec::Run(std::string& output) const {
    if (m_commandLine.empty()) return -11;
    return Execute(m_commandLine.c_str(), output);
}

int CCommandExec::RunLines(std::list<std::string>& lines) const {
    return ExecuteLines(m_commandLine.c_str(), lines);
}

void SplitLines(const std::string& text, std::list<std::string>& lines) {
    size_t start = 0;
    for (;;) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) break;
        std::string line = text.substr(start, lf - start);
        size_t cr = line.find('\r');
        if (cr != std::string::npos) line.resize(cr);
        lines.push_back(line);
        start = lf + 1;
    }
}
