// The process-wide logger: one record format, three sinks (event log, rotating
// file, host callback), each with its own level mask and encrypt mode.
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

using qx_log_callback = int (*)(uint32_t level, const char* message);

int qx_log_init();
int qx_log_init_with_levels(uint32_t eventlog_mask, uint32_t file_mask, uint32_t callback_mask,
                            const char* file_path, qx_log_callback callback,
                            const char* app_name);
int qx_log_free();

int qx_log_set_eventlog_level(uint32_t mask);
int qx_log_set_file_level(uint32_t mask);
int qx_log_set_callback_level(uint32_t mask);
int qx_log_set_file_path(const char* path);
int qx_log_set_max_file_size(uint32_t bytes);
int qx_log_set_max_files(uint32_t count);
int qx_log_set_app_name(const char* name);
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
int qx_log_is_initialized();

void qx_log(uint32_t level, uint8_t sensitive, const char* file, const char* function, int line,
            const char* format, ...) __attribute__((format(printf, 6, 7)));
void qx_log_last_error(uint32_t level, const char* file, const char* function, int line,
                       const char* format, ...) __attribute__((format(printf, 5, 6)));

const char* qx_log_level_name(uint32_t level);
uint32_t qx_log_level_from_name(const char* name);
uint32_t qx_log_level_cumulative(uint32_t level);

const char* qx_strerror(int code);
int qx_format_last_error(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int qx_last_strerror(char* buffer, size_t size);

// Callers name their function as "Class::method" or the plain function name.
#define QX_LOG(level, func, ...) qx_log((level), 0, __FILE__, (func), __LINE__, __VA_ARGS__)
#define QX_LOG_SENSITIVE(level, func, ...) qx_log((level), 1, __FILE__, (func), __LINE__, __VA_ARGS__)
#define QX_LOG_LAST_ERROR(level, func, ...) \
    qx_log_last_error((level), __FILE__, (func), __LINE__, __VA_ARGS__)
