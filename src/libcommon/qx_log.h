// The process-wide logger: one record format, three sinks (event log, rotating
// file, host callback), each with its own level mask and encrypt mode.
//
// A record reaches a sink when its level shares a bit with the sink's mask and
// its sensitive flag equals the sink's encrypt mode: a sensitive record goes
// only to encrypt-mode sinks, as one encrypted "^" line, and is dropped when it
// cannot be encrypted; any other record goes only to plain sinks.
//
// The file line:  [Sat Dec 19 12:17:07.123 2026][app]Function: f Thread Id: 0x1A2B
//                 File: x.cpp Line: 42 Level: info :message   (one line; line
//                 feeds inside the message stay; LF line ends)
// The event log (syslog, identity = application name) gets the header with its
// line feeds, from "Function:" on; the callback gets the message alone, and
// only on the thread that registered it, outside the logger's lock.
//
// Any thread may log, also while another stops the logger: the lock lives for
// the process. Logging keeps errno and the thread's last error unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

enum qx_log_level : uint32_t {
    QX_LOG_OFF = 0,
    QX_LOG_ERROR = 1,
    QX_LOG_WARN = 2,
    QX_LOG_INFO = 4,
    QX_LOG_DEBUG = 8,
    QX_LOG_TRACE = 16,
    QX_LOG_ENCRYPT = 32,  // in a sink's mask: the sink's encrypt mode
    QX_LOG_VERBOSE = 64,  // above trace, no name of its own
    QX_LOG_ALL = 95,
};

// The host's callback: the record's level and its message; the result is ignored.
using qx_log_callback = int (*)(uint32_t level, const char* message);

// All functions return 0 on success and -1 on failure (logger stopped, bad
// argument) unless said otherwise; getters return 0 while the logger is stopped.

// Starts the logger with every sink off; 1 when it already runs.
int qx_log_init();
// qx_log_init, then the event-log level, the application name (when given),
// the file level, the callback level, the file path (when given) and the
// callback; any failure stops the logger. Returns what qx_log_init returned.
int qx_log_init_with_levels(uint32_t eventlog_mask, uint32_t file_mask, uint32_t callback_mask,
                            const char* file_path, qx_log_callback callback,
                            const char* app_name);
// Closes the file and frees the configuration; the lock is kept.
int qx_log_free();

// A sink's mask keeps the bits of QX_LOG_ALL; bit 32 selects its encrypt mode.
// The getters return the mask with bit 32 set again in encrypt mode.
int qx_log_set_eventlog_level(uint32_t mask);
// With bit 32: new cipher handles and a new random line key, and the file is
// started afresh so that a key header precedes the lines under that key.
int qx_log_set_file_level(uint32_t mask);
int qx_log_set_callback_level(uint32_t mask);
// Refuses an empty path and one of 4,096 characters or more.
int qx_log_set_file_path(const char* path);
int qx_log_set_max_file_size(uint32_t bytes);
int qx_log_set_max_files(uint32_t count);
int qx_log_set_app_name(const char* name);
// Registers the callback for the calling thread; null clears it.
int qx_log_set_callback(qx_log_callback callback);
int qx_log_set_key(const unsigned char key[48]);

uint32_t qx_log_get_eventlog_level();
uint32_t qx_log_get_file_level();
uint32_t qx_log_get_callback_level();
int qx_log_get_file_path(char* buffer, size_t size);
int qx_log_get_app_name(char* buffer, size_t size);
uint32_t qx_log_get_max_file_size();
uint32_t qx_log_get_max_files();
qx_log_callback qx_log_get_callback();
int qx_log_get_key(unsigned char* buffer, size_t size);
// 0 while the logger runs, -1 otherwise.
int qx_log_is_initialized();

// Formats one record (at most 4,095 characters; the rest is cut) and offers
// it to the event log, the file and the callback, in this order. Nothing
// happens for a null format, file or function, or while the logger is stopped.
void qx_log(uint32_t level, uint8_t sensitive, const char* file, const char* function, int line,
            const char* format, ...) __attribute__((format(printf, 6, 7)));
// Logs, not sensitive, the message followed by ": " and the system's text for
// the thread's last error.
void qx_log_last_error(uint32_t level, const char* file, const char* function, int line,
                       const char* format, ...) __attribute__((format(printf, 5, 6)));

// "off" ... "trace", "encrypt", "all" for the level's bits of QX_LOG_ALL when
// they are 0, a single bit or all of them; otherwise (64, 3) an empty text.
const char* qx_log_level_name(uint32_t level);
// The exact name's value; 0 for null, empty or unknown names.
uint32_t qx_log_level_from_name(const char* name);
// A single bit with every lower bit (info 4 -> 7); 0 and 95 unchanged; else 0.
// 64 gives 127, which holds the encrypt bit 32: mask it with QX_LOG_ALL before
// using it as a sink's mask.
uint32_t qx_log_level_cumulative(uint32_t level);

// The text of a result code of qx_errors.h.
const char* qx_strerror(int code);
// "<formatted text>: <system text of the thread's last error>" (no ": " without
// a format). Unknown codes give "OS returns error code <n>". Returns the
// text's length, or -1 for a null buffer or size 0.
int qx_format_last_error(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The system's text of the thread's last error (strerrordesc_np: English,
// whatever the locale). 0; or, when there is no text, the error code itself
// after logging "retrieving error string failed with errno=<n>"; -1 for a
// null buffer or size 0.
int qx_last_strerror(char* buffer, size_t size);

// Callers name their function as "Class::method" or the plain function name.
#define QX_LOG(level, func, ...) qx_log((level), 0, __FILE__, (func), __LINE__, __VA_ARGS__)
#define QX_LOG_SENSITIVE(level, func, ...) qx_log((level), 1, __FILE__, (func), __LINE__, __VA_ARGS__)
#define QX_LOG_LAST_ERROR(level, func, ...) \
    qx_log_last_error((level), __FILE__, (func), __LINE__, __VA_ARGS__)
