// Interim logger: accepts every call and stores nothing. Replaced by the real
// logger; kept only so that the layers above link.
#include "libcommon/qx_log.h"

int qx_log_init() { return -1; }
int qx_log_init_with_levels(uint32_t, uint32_t, uint32_t, const char*, qx_log_callback, const char*) { return -1; }
int qx_log_free() { return -1; }
int qx_log_set_eventlog_level(uint32_t) { return -1; }
int qx_log_set_file_level(uint32_t) { return -1; }
int qx_log_set_callback_level(uint32_t) { return -1; }
int qx_log_set_file_path(const char*) { return -1; }
int qx_log_set_max_file_size(uint32_t) { return -1; }
int qx_log_set_max_files(uint32_t) { return -1; }
int qx_log_set_app_name(const char*) { return -1; }
int qx_log_set_callback(qx_log_callback) { return -1; }
int qx_log_set_key(const unsigned char*) { return -1; }
uint32_t qx_log_get_eventlog_level() { return 0; }
uint32_t qx_log_get_file_level() { return 0; }
uint32_t qx_log_get_callback_level() { return 0; }
int qx_log_get_file_path(char*, size_t) { return -1; }
int qx_log_get_app_name(char*, size_t) { return -1; }
uint32_t qx_log_get_max_file_size() { return 0; }
uint32_t qx_log_get_max_files() { return 0; }
qx_log_callback qx_log_get_callback() { return nullptr; }
int qx_log_get_key(unsigned char*, size_t) { return -1; }
int qx_log_is_initialized() { return -1; }
void qx_log(uint32_t, uint8_t, const char*, const char*, int, const char*, ...) {}
void qx_log_last_error(uint32_t, const char*, const char*, int, const char*, ...) {}
const char* qx_log_level_name(uint32_t) { return ""; }
uint32_t qx_log_level_from_name(const char*) { return 0; }
uint32_t qx_log_level_cumulative(uint32_t) { return 0; }
const char* qx_strerror(int) { return "Error mapping error code to string"; }
int qx_format_last_error(char*, size_t, const char*, ...) { return -1; }
int qx_last_strerror(char*, size_t) { return -1; }
