// Parsing of raw response headers and the lookups over the parsed records.
#include "libqxtransport/qx_httpheader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"

namespace {

constexpr size_t kLineSize = 1024;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int append_record(qx_list* list, const char* name, size_t name_len, const char* value, size_t value_len)
{
    auto* record = static_cast<qx_http_header*>(calloc(1, sizeof(qx_http_header)));
    if (!record)
        return -1;
    if (name_len > sizeof record->name - 1)
        name_len = sizeof record->name - 1;
    if (value_len > sizeof record->value - 1)
        value_len = sizeof record->value - 1;
    memcpy(record->name, name, name_len);
    memcpy(record->value, value, value_len);
    if (qx_list_append(list, record) != 0) {
        free(record);
        return -1;
    }
    return 0;
}

// One trimmed, non-empty line of at most 1023 characters.
int parse_line(char* line, qx_list* list)
{
    if (char* colon = strchr(line, ':')) {
        char* name_end = colon;
        while (name_end > line && is_space(name_end[-1]))
            --name_end;
        const char* value = colon + 1;
        while (*value && is_space(*value))
            ++value;
        const size_t name_len = static_cast<size_t>(name_end - line);
        const size_t value_len = strlen(value);
        if (name_len == 0 || value_len == 0)
            return 0;
        return append_record(list, line, name_len, value, value_len);
    }
    const char* http = strstr(line, "HTTP/");
    if (!http)
        return 0;
    const char* version = http + 5;
    const char* blank = strchr(version, ' ');
    if (!blank)
        return 0;
    if (append_record(list, "HTTP-Version", 12, version, static_cast<size_t>(blank - version)) != 0)
        return -1;
    const char* code = blank;
    while (*code == ' ')
        ++code;
    const char* code_end = strchr(code, ' ');
    const size_t code_len = code_end ? static_cast<size_t>(code_end - code) : strlen(code);
    return append_record(list, "Status-Code", 11, code, code_len);
}

}  // namespace

int qx_httpheader_parse(const char* raw, uint32_t size, qx_list* list)
{
    if (!raw || size == 0 || !list)
        return -1;
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!copy)
        return -1;
    const size_t length = strnlen(raw, size);
    memcpy(copy, raw, length);
    copy[length] = '\0';

    int result = 0;
    char line[kLineSize];
    for (char* at = copy; *at;) {
        char* end = strstr(at, "\r\n");
        char* next = end ? end + 2 : at + strlen(at);
        char* stop = end ? end : next;
        while (at < stop && is_space(*at))
            ++at;
        while (stop > at && is_space(stop[-1]))
            --stop;
        size_t n = static_cast<size_t>(stop - at);
        if (n > 0) {
            if (n > sizeof line - 1)
                n = sizeof line - 1;
            memcpy(line, at, n);
            line[n] = '\0';
            if (parse_line(line, list) != 0) {
                result = -1;
                break;
            }
        }
        at = next;
    }
    free(copy);
    return result;
}

int qx_httpheader_get(qx_list* list, const char* name, char* out, uint32_t size)
{
    if (!list || !name || !out || size == 0)
        return -1;
    for (qx_list* node = qx_list_first(list); node; node = qx_list_next(node)) {
        auto* record = static_cast<qx_http_header*>(node->data);
        if (record && qx_stricmp(record->name, name) == 0) {
            char value[QX_HTTP_HEADER_VALUE_SIZE];
            qx_strlcpy(value, record->value, sizeof value);
            qx_strlcpy(out, value, size);
            return 0;
        }
    }
    return -1;
}

int qx_httpheader_get_status_code(qx_list* list, char* out, uint32_t size)
{
    return qx_httpheader_get(list, "Status-Code", out, size);
}

int qx_httpheader_get_http_version(qx_list* list, char* out, uint32_t size)
{
    return qx_httpheader_get(list, "HTTP-Version", out, size);
}

static int get_cut_at_semicolon(qx_list* list, const char* name, char* out, uint32_t size)
{
    if (!list || !out || size == 0)
        return -1;
    char value[QX_HTTP_HEADER_VALUE_SIZE];
    if (qx_httpheader_get(list, name, value, sizeof value) != 0)
        return -1;
    if (char* semicolon = strchr(value, ';'))
        *semicolon = '\0';
    qx_strlcpy(out, value, size);
    return 0;
}

int qx_httpheader_get_content_type(qx_list* list, char* out, uint32_t size)
{
    return get_cut_at_semicolon(list, "Content-Type", out, size);
}

int qx_httpheader_get_location(qx_list* list, char* out, uint32_t size)
{
    return get_cut_at_semicolon(list, "Location", out, size);
}

int64_t qx_httpheader_get_content_length(qx_list* list)
{
    char value[QX_HTTP_HEADER_VALUE_SIZE];
    if (qx_httpheader_get(list, "Content-Length", value, sizeof value) != 0)
        return -1;
    int64_t length = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        const int digit = *p - '0';
        // A value past the range is no length at all, not a wrapped one.
        if (length > (INT64_MAX - digit) / 10)
            return -1;
        length = length * 10 + digit;
    }
    return value[0] ? length : -1;
}

static int status_starts_with(qx_list* list, const char* prefix)
{
    char code[QX_HTTP_HEADER_VALUE_SIZE];
    if (qx_httpheader_get_status_code(list, code, sizeof code) != 0)
        return -1;
    return strncmp(code, prefix, strlen(prefix)) == 0 ? 0 : -1;
}

int qx_httpheader_is_success(qx_list* list) { return status_starts_with(list, "2"); }
int qx_httpheader_is_redirect(qx_list* list) { return status_starts_with(list, "3"); }
int qx_httpheader_is_not_found(qx_list* list) { return status_starts_with(list, "404"); }

void dump_http_headers(qx_list* list)
{
    static const char* fn = "dump_http_headers";
    if (!list || !(qx_log_get_file_level() & QX_LOG_DEBUG))
        return;
    QX_LOG(QX_LOG_DEBUG, fn, "--- Http Response Headers ---");
    // Values carry session ids and cookies: they go to the encrypted channel only.
    for (qx_list* node = qx_list_first(list); node; node = qx_list_next(node)) {
        auto* record = static_cast<qx_http_header*>(node->data);
        if (record)
            QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "%s: %s", record->name, record->value);
    }
    QX_LOG(QX_LOG_DEBUG, fn, "--------------------");
}

void qx_httpheader_free_record(void* record) { free(record); }

void qx_httpheader_free(qx_list* list)
{
    if (list)
        qx_list_free(list, qx_httpheader_free_record);
}
