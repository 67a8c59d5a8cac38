// Response headers: the raw header text a back end returns, parsed into a
// list of name and value records, with lookups by name and the status classes.
//
// The status line gives two records of fixed names, "HTTP-Version" and
// "Status-Code". Names are compared without regard to case; the first record
// of a name wins. Results are 0 for success and "yes", -1 otherwise.
#pragma once

#include <cstdint>

struct qx_list;

enum {
    QX_HTTP_HEADER_NAME_SIZE = 100,
    QX_HTTP_HEADER_VALUE_SIZE = 924,
};

// One heap block of 1024 bytes per header, released with free().
struct qx_http_header {
    char name[QX_HTTP_HEADER_NAME_SIZE];
    char value[QX_HTTP_HEADER_VALUE_SIZE];
};
static_assert(sizeof(qx_http_header) == 1024, "one header record is 1024 bytes");

// Appends the records of the raw text (lines end at CR LF) to the list. -1 for
// a null argument, size 0, or an allocation failure (the records appended so
// far stay in the list).
int qx_httpheader_parse(const char* raw, uint32_t size, qx_list* list);

// Copies the value of the first record of that name, bounded to size.
int qx_httpheader_get(qx_list* list, const char* name, char* out, uint32_t size);
int qx_httpheader_get_status_code(qx_list* list, char* out, uint32_t size);
int qx_httpheader_get_http_version(qx_list* list, char* out, uint32_t size);
// Both cut the value at its first ";".
int qx_httpheader_get_content_type(qx_list* list, char* out, uint32_t size);
int qx_httpheader_get_location(qx_list* list, char* out, uint32_t size);
// The Content-Length as a non-negative number; -1 when it is missing, holds
// anything but decimal digits, or does not fit.
int64_t qx_httpheader_get_content_length(qx_list* list);

// By the first characters of the status code: "2", "3", "404".
int qx_httpheader_is_success(qx_list* list);
int qx_httpheader_is_redirect(qx_list* list);
int qx_httpheader_is_not_found(qx_list* list);

// Logs the records at debug level when the file log takes debug records.
void dump_http_headers(qx_list* list);
// Frees every record and the list; nothing for null.
void qx_httpheader_free(qx_list* list);
// Frees one record (the list's free function).
void qx_httpheader_free_record(void* record);
