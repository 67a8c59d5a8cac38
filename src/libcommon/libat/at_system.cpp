// Command jobs: the work runs a command line as a child process, never
// through a shell, and waits for it.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcommon/libat/at.h"
#include "libcommon/qx_child.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"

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
    // The child table's reaper collects it; this worker only waits for it.
    qx_child::Spec spec;
    if (argc > 0)
        spec.path = argv[0];
    for (int i = 0; i < argc; ++i)
        spec.argv.emplace_back(argv[i]);
    pid_t pid = -1;
    const int rc = argc > 0 ? qx_child::spawn(spec, &pid) : ENOENT;
    if (rc != 0) {
        qx_set_last_error(rc);
        QX_LOG(QX_LOG_ERROR, "at_system_main", "CreateProcessA failed: %s", strerror(rc));
        free(line);
        return failed;
    }
    int code = 0;
    if (qx_child::wait(pid, &code) != qx_child::State::Ended) {
        qx_set_last_error(ECHILD);
        QX_LOG(QX_LOG_ERROR, "at_system_main", "GetExitCodeProcess failed: %s", strerror(ECHILD));
    } else {
        job->exit_code = static_cast<uint32_t>(code);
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
