#include "platform/eventlog.h"

#include <syslog.h>

#include <cstring>
#include <mutex>

namespace {

// openlog(3) keeps the identity pointer, not a copy: the buffer lives for the
// process and changes only under the mutex, between closelog and openlog.
std::mutex g_mutex;
char g_ident[4096];
bool g_open = false;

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

}  // namespace

int plat_eventlog_report(const char* source, plat_eventlog_type type, const char* text)
{
    if (!text)
        return -1;
    if (!source)
        source = "";
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_open || strncmp(g_ident, source, sizeof g_ident - 1) != 0) {
        closelog();
        strncpy(g_ident, source, sizeof g_ident - 1);
        g_ident[sizeof g_ident - 1] = '\0';
        openlog(g_ident, LOG_PID, LOG_USER);
        g_open = true;
    }
    syslog(priority(type), "%s", text);
    return 0;
}

void plat_eventlog_close()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_open)
        closelog();
    g_open = false;
}
