// Command jobs: the work runs a command line as a child process, never
// through a shell, and waits for it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcommon/libat/at.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"

extern char** environ;

namespace {

void* at_system_main(void* argument)
{
    auto* job = static_cast<at_job*>(argument);
    void* const failed = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
    job->exit_kind = 0;
    char* line = strdup(job->command_line ? job->command_line : "");
    if (!line) {
        QX_LOG(QX_LOG_ERROR, "at_system_main", "Memory allocation failure");
        return failed;
    }
    // Every blank-separated word at most: no argument is dropped.
    std::vector<char*> argv(strlen(line) / 2 + 2, nullptr);
    int argc = 0;
    qx_str_tokenize(line, &argc, argv.data(), static_cast<int>(argv.size()) - 1);
    // The child starts as a new process would: no fd of ours beyond the
    // standard three, no blocked signal, every signal at its default action.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = argc > 0 ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ) : ENOENT;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        qx_set_last_error(rc);
        QX_LOG(QX_LOG_ERROR, "at_system_main", "CreateProcessA failed: %s", strerror(rc));
        free(line);
        return failed;
    }
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_ERROR, "at_system_main", "GetExitCodeProcess failed: %s", strerror(errno));
    } else if (WIFEXITED(status)) {
        job->exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        job->exit_code = 128u + static_cast<uint32_t>(WTERMSIG(status));
    }
    job->exit_kind = 1;
    free(line);
    return nullptr;
}

}  // namespace

int at_system(at_job* job, char* command_line, uint64_t timeout_ms)
{
    if (!job)
        return -5;
    job->command_line = command_line;
    return at_spawn(job, at_system_main, job, timeout_ms);
}
