// The system's event log. On Linux this is syslog(3): the event source becomes
// the identity of every record, the event type its priority, and the daemon
// that owns /dev/log (journald, rsyslog) stores it. Where no daemon listens on
// /dev/log, each record is one line on standard error instead, as
// "source[pid]: text" (with the journal's "<priority>" in front when standard
// error is a journal stream), so a console or the service's journal sees it.
#pragma once

enum plat_eventlog_type {
    PLAT_EVENTLOG_ERROR = 1,
    PLAT_EVENTLOG_WARNING = 2,
    PLAT_EVENTLOG_INFORMATION = 4,
};

// Sends one record under the given source name (null or empty: no name) with
// facility user and the process id. The text may span several lines (on
// standard error its line breaks become blanks). Returns 0, or -1 for a null
// text. Neither way reports a delivery failure.
int plat_eventlog_report(const char* source, plat_eventlog_type type, const char* text);

// Drops the connection to the log daemon; the next report opens it again and
// looks again for a daemon.
void plat_eventlog_close();
