// The process-wide logger, the texts of the result codes and the last-error
// helpers.
#include "libcommon/qx_log.h"

#include "libcommon/qx_clock.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log_crypt.h"
#include "libcommon/qx_log_format.h"
#include "platform/eventlog.h"

#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kRecordSize = 4096;  // a record: at most 4,095 characters
constexpr size_t kLineSize = 8192;    // "^" and the base64 of an encrypted record
constexpr size_t kTextSize = 4096;    // paths and the application name
constexpr size_t kKeySize = 48;       // AES-256 key, then the IV
constexpr uint32_t kDefaultMaxFileSize = 5000000;
constexpr uint32_t kDefaultMaxFiles = 5;
constexpr const char* kUnknownApp = "-=unknown=-";
constexpr const char* kSource = __FILE__;

struct qx_log_config {
    uint32_t eventlog_mask;
    uint8_t eventlog_encrypt;
    uint32_t file_mask;
    uint8_t file_encrypt;
    char file_path[kTextSize];
    int fd;                // the open log file, -1 when none
    uint8_t fd_owned;
    uint64_t file_size;    // its size: at the open, plus what was written since
    uint32_t max_file_size;
    uint32_t max_files;  // read as signed: negative means "never rotate"
    uint32_t callback_mask;
    uint8_t callback_encrypt;
    qx_log_callback callback;
    uint32_t callback_thread;
    char app_name[kTextSize];
    const char* public_key;
    unsigned char key[kKeySize];
    qx_log_crypt* crypt;  // cipher and coder handles
    uint8_t key_ready;
    // Set while open_logfile runs: its own reports must not make the file
    // sink open (or rotate) the file again.
    bool opening;
};

// The lock is initialised statically and never destroyed, so a thread that
// logs while another stops the logger finds a valid lock and no configuration.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
qx_log_config* g_config = nullptr;  // under g_lock
// Lets qx_log skip formatting while the logger is stopped; g_config decides.
std::atomic<bool> g_running{false};
// Changes whenever the callback slot is set or the configuration is replaced,
// so a callback taken out for a call is put back only into the slot it left.
uint64_t g_callback_generation = 0;  // under g_lock

class Locked {
public:
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Logging must not disturb what the caller is about to report.
class KeepErrors {
public:
    KeepErrors() : errno_(errno), last_(qx_get_last_error()) {}
    ~KeepErrors()
    {
        qx_set_last_error(last_);
        errno = errno_;
    }
    KeepErrors(const KeepErrors&) = delete;
    KeepErrors& operator=(const KeepErrors&) = delete;

private:
    int errno_;
    int last_;
};

#define LOG_SELF(level, func, ...) qx_log((level), 0, kSource, (func), __LINE__, __VA_ARGS__)
#define LOG_SELF_LAST_ERROR(level, func, ...) \
    qx_log_last_error((level), kSource, (func), __LINE__, __VA_ARGS__)

// Copies at most size - 1 bytes and terminates.
void copy_bounded(char* out, size_t size, const char* text)
{
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// The room an snprintf into a fixed buffer really used.
size_t used(int written, size_t room)
{
    if (written < 0)
        return 0;
    return static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
}

// The kernel's thread id, asked once per thread (a system call each time
// costs more than the rest of a record). A forked child's thread has a new id.
thread_local uint32_t t_thread_id = 0;

uint32_t thread_id()
{
    static const bool reset_in_child = [] {
        pthread_atfork(nullptr, nullptr, [] { t_thread_id = 0; });
        return true;
    }();
    (void)reset_in_child;
    if (t_thread_id == 0)
        t_thread_id = static_cast<uint32_t>(gettid());
    return t_thread_id;
}

locale_t c_locale()
{
    // English day and month names whatever the process's locale; created once.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// The parts of the time stamp that stay the same for a whole second, made
// again only when the second changes (per thread, so without a lock).
struct SecondText {
    time_t second = -1;
    bool ok = false;
    char head[32];  // "Sat Dec 19 12:17:07"
    size_t head_len = 0;
    char year[16];  // "2026"
    size_t year_len = 0;
};
thread_local SecondText t_second;

// "Sat Dec 19 12:17:07.123 2026", or an empty text when the local time cannot
// be had. `out` holds at least 64 bytes.
size_t format_time(char* out)
{
    out[0] = '\0';
    uint64_t now = qx_time_ms();
    if (now == 0)
        return 0;
    time_t secs = static_cast<time_t>(now / 1000);
    unsigned ms = static_cast<unsigned>(now % 1000);
    SecondText& t = t_second;
    if (t.second != secs) {
        t.second = secs;
        tm local{};
        locale_t loc = c_locale();
        t.ok = localtime_r(&secs, &local) && loc;
        if (t.ok) {
            t.head_len = strftime_l(t.head, sizeof t.head, "%a %b %d %H:%M:%S", &local, loc);
            t.year_len = strftime_l(t.year, sizeof t.year, "%Y", &local, loc);
            t.ok = t.head_len != 0 && t.year_len != 0;
        }
    }
    if (!t.ok)
        return 0;
    size_t n = t.head_len;
    memcpy(out, t.head, n);
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + ms / 100);
    out[n++] = static_cast<char>('0' + ms / 10 % 10);
    out[n++] = static_cast<char>('0' + ms % 10);
    out[n++] = ' ';
    memcpy(out + n, t.year, t.year_len);
    n += t.year_len;
    out[n] = '\0';
    return n;
}

using Text = qx_log_text;

// ---- encryption step ----------------------------------------------------

// "^" and the base64 of the encrypted text; its length, or -1 when the key is
// not ready or a step fails.
int encrypt_line(qx_log_config& c, const char* text, size_t length, char* out, size_t size)
{
    if (!c.key_ready || !c.crypt)
        return -1;
    unsigned char cipher[kRecordSize + 16];
    int n = qx_log_crypt_encrypt(c.crypt, c.key, text, length, cipher, sizeof cipher);
    if (n < 0)
        return -1;
    out[0] = '^';
    int coded = qx_log_crypt_base64(c.crypt, cipher, static_cast<size_t>(n), out + 1, size - 1);
    return coded < 0 ? -1 : coded + 1;
}

void free_handles(qx_log_config& c)
{
    if (c.crypt && qx_log_crypt_close(c.crypt) != 0)
        LOG_SELF(QX_LOG_WARN, "qx_log_free", "Free handles failed");
    c.crypt = nullptr;
}

// New handles and a new random line key.
void initialize_key(qx_log_config& c)
{
    free_handles(c);
    if (qx_log_crypt_open(&c.crypt) != 0) {
        c.crypt = nullptr;
        LOG_SELF(QX_LOG_ERROR, "initialize_key", "Cipher handles not created. Key not initialized");
        return;
    }
    unsigned char key[kKeySize];
    if (qx_log_crypt_random(key, sizeof key) != 0) {
        LOG_SELF(QX_LOG_ERROR, "initialize_key",
                 "qx_random_buffer_oneshot failed. Key not initialized");
        return;
    }
    memcpy(c.key, key, sizeof key);
    explicit_bzero(key, sizeof key);
    c.key_ready = 1;
}

void write_logfile(qx_log_config& c, char* line, size_t length);

// The header that makes the lines after it readable: the line key wrapped
// under the public key.
int log_key_info(qx_log_config& c)
{
    if (!c.key_ready) {
        LOG_SELF(QX_LOG_ERROR, "logKeyInfo", "Key not initialized");
        return -1;
    }
    unsigned char wrapped[1024];
    int n = qx_log_crypt_wrap(c.public_key, c.key, sizeof c.key, wrapped, sizeof wrapped);
    if (n < 0) {
        LOG_SELF(QX_LOG_ERROR, "logKeyInfo", "failed to encrypt");
        return -1;
    }
    char encoded[2048];
    if (!c.crypt || qx_log_crypt_base64(c.crypt, wrapped, static_cast<size_t>(n), encoded,
                                        sizeof encoded) < 0) {
        LOG_SELF(QX_LOG_ERROR, "logKeyInfo", "Failed to do base-64 conversion");
        return -1;
    }
    char header[2200];
    int length = snprintf(header, sizeof header, "<log version=\"1\" keyIV=\"%s\"/>\n^", encoded);
    write_logfile(c, header, used(length, sizeof header));
    return 0;
}

// ---- file sink ----------------------------------------------------------

bool exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// path -> path.1 -> ... -> path.n; path.n is deleted.
int rotate_logfile(qx_log_config& c)
{
    int n = static_cast<int>(c.max_files);
    char from[kTextSize + 16];
    char to[kTextSize + 16];
    for (int i = n; i >= 0; --i) {
        if (i == 0)
            copy_bounded(from, sizeof from, c.file_path);
        else
            snprintf(from, sizeof from, "%s.%d", c.file_path, i);
        if (!exists(from))
            continue;
        if (i == n) {
            if (unlink(from) != 0) {
                qx_save_last_error();
                LOG_SELF_LAST_ERROR(QX_LOG_ERROR, "rotate_logfile", "Could not delete log file");
            }
            continue;
        }
        // rename replaces an existing target atomically.
        snprintf(to, sizeof to, "%s.%d", c.file_path, i + 1);
        if (rename(from, to) != 0) {
            qx_save_last_error();
            return -1;
        }
    }
    return 0;
}

void close_logfile(qx_log_config& c)
{
    if (c.fd >= 0 && c.fd_owned)
        close(c.fd);
    c.fd = -1;
    c.fd_owned = 0;
    c.file_size = 0;
}

int open_logfile(qx_log_config& c)
{
    if (c.fd >= 0 || !c.file_path[0])
        return -1;
    c.opening = true;
    bool rotate_failed = false;
    struct stat st;
    if (lstat(c.file_path, &st) == 0 && st.st_size >= static_cast<off_t>(c.max_file_size))
        rotate_failed = rotate_logfile(c) != 0;

    // Never through a link: a planted link must not redirect the log.
    int fd = open(c.file_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 && fstat(fd, &st) != 0) {
        qx_save_last_error();
        close(fd);
        fd = -1;
    } else if (fd < 0) {
        qx_save_last_error();
    }
    if (fd < 0) {
        LOG_SELF(QX_LOG_INFO, "open_logfile", "Fail to open log file: (%s)", c.file_path);
        LOG_SELF_LAST_ERROR(QX_LOG_ERROR, "open_logfile", "Could not open the log file");
        c.opening = false;
        return -1;
    }
    c.fd = fd;
    c.fd_owned = 1;
    // From here on the size is counted, not asked for with every record.
    c.file_size = static_cast<uint64_t>(st.st_size);

    if (c.file_encrypt && log_key_info(c) != 0) {
        LOG_SELF(QX_LOG_ERROR, "open_logfile", "Failed to log key info");
        // Encrypted lines without a header before them could never be read:
        // close, and try again with the next record.
        close_logfile(c);
        c.opening = false;
        return -1;
    }
    if (rotate_failed)
        LOG_SELF(QX_LOG_WARN, "open_logfile", "Log Rotating failed, keep using the original file %s.",
                 c.file_path);
    c.opening = false;
    return 0;
}

// Writes `length` bytes of `line` and a line feed in one write, so the record
// is in the file when this returns; line[length] (its terminator) is where
// the line feed goes for the write.
void write_logfile(qx_log_config& c, char* line, size_t length)
{
    if (c.fd < 0 && (c.opening || open_logfile(c) != 0))
        return;
    line[length] = '\n';
    const char* p = line;
    size_t left = length + 1;
    while (left > 0) {
        ssize_t n = write(c.fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the rest of this record is lost, as with a full disk
        p += n;
        left -= static_cast<size_t>(n);
        c.file_size += static_cast<uint64_t>(n);
    }
    line[length] = '\0';
    if (c.file_size >= c.max_file_size && !c.opening) {
        // Opening a full file rotates it.
        close_logfile(c);
        open_logfile(c);
    }
}

// ---- dispatch -----------------------------------------------------------

// The text a sink takes (and its length), or null: the level shares a bit
// with the mask, the sensitive flag equals the encrypt flag, and a sensitive
// text is encrypted into `line`.
char* sink_text(qx_log_config& c, uint32_t mask, uint8_t encrypt, uint32_t level, uint8_t sensitive,
                char* text, size_t length, char* line, size_t line_size, size_t* out_length)
{
    if (!(level & mask) || encrypt != sensitive || length == 0)
        return nullptr;
    if (!sensitive) {
        *out_length = length;
        return text;
    }
    int n = encrypt_line(c, text, length, line, line_size);
    if (n < 0)
        return nullptr;
    *out_length = static_cast<size_t>(n);
    return line;
}

// "Function: f<sep>Thread Id: 0x1A<sep>File: s<sep>Line: 42<sep>Level: info<sep><last>",
// the separator a line feed or a blank.
void add_header(Text& t, char sep, char last, const char* function, uint32_t tid, const char* file, int line,
                const char* level_name)
{
    t.lit("Function: ");
    t.add(function);
    t.add(sep);
    t.lit("Thread Id: 0x");
    t.hex(tid);
    t.add(sep);
    t.lit("File: ");
    t.add(file);
    t.add(sep);
    t.lit("Line: ");
    t.dec(line);
    t.add(sep);
    t.lit("Level: ");
    t.add(level_name);
    t.add(sep);
    t.add(last);
}

plat_eventlog_type event_type(uint32_t level)
{
    if (level == QX_LOG_ERROR)
        return PLAT_EVENTLOG_ERROR;
    if (level == QX_LOG_WARN)
        return PLAT_EVENTLOG_WARNING;
    return PLAT_EVENTLOG_INFORMATION;
}

void vlog(uint32_t level, uint8_t sensitive, const char* file, const char* function, int line,
          const char* format, va_list args)
{
    KeepErrors keep;
    // A sensitive record stays sensitive whatever the application: it reaches
    // encrypt-mode sinks only, never a plain one.
    sensitive = sensitive ? 1 : 0;

    // The costly formatting runs outside the lock. Each buffer keeps one byte
    // beyond its text's room for the line feed of the file sink's write.
    char message[kRecordSize + 1];
    const size_t formatted = qx_log_vformat(message, kRecordSize, format, args);
    // The text ends at its first NUL (a "%c" of 0), as every sink reads it.
    const size_t message_len = strnlen(message, formatted);
    char stamp[64];
    const size_t stamp_len = format_time(stamp);
    uint32_t tid = thread_id();
    const char* level_name = qx_log_level_name(level);

    char record[kRecordSize + 1];
    char line_buf[kLineSize + 1];
    qx_log_callback callback = nullptr;
    const char* callback_text = nullptr;
    uint64_t generation = 0;
    {
        Locked hold;
        qx_log_config* c = g_config;
        if (!c)
            return;
        // "[time][app]Function: f Thread Id: 0x1A File: s Line: 42 Level: info :message"
        // for the file; the event log takes the part from "Function:" on
        // with a line feed after each header field.
        Text r(record, kRecordSize);
        r.add('[');
        r.add(stamp, stamp_len);
        r.lit("][");
        r.add(c->app_name);
        r.add(']');
        const size_t header_begin = r.length();
        add_header(r, ' ', ':', function, tid, file, line, level_name);
        r.add(message, message_len);
        const size_t record_len = r.length();

        size_t text_len = 0;
        if ((level & c->eventlog_mask) && c->eventlog_encrypt == sensitive) {
            char event_text[kRecordSize + 1];
            Text e(event_text, kRecordSize - header_begin);
            add_header(e, '\n', '\n', function, tid, file, line, level_name);
            e.add(message, message_len);
            const char* text = sink_text(*c, c->eventlog_mask, c->eventlog_encrypt, level, sensitive,
                                         event_text, e.length(), line_buf, kLineSize, &text_len);
            if (text)
                plat_eventlog_report(c->app_name, event_type(level), text);
        }

        char* file_text = sink_text(*c, c->file_mask, c->file_encrypt, level, sensitive, record,
                                    record_len, line_buf, kLineSize, &text_len);
        if (file_text)
            write_logfile(*c, file_text, text_len);

        // Only the registering thread takes the callback out; the others
        // leave it where it is, so no record of that thread is lost meanwhile.
        if (c->callback && c->callback_thread != 0 && c->callback_thread == tid) {
            callback_text = sink_text(*c, c->callback_mask, c->callback_encrypt, level, sensitive,
                                      message, message_len, line_buf, kLineSize, &text_len);
            if (callback_text) {
                callback = c->callback;
                c->callback = nullptr;
                generation = g_callback_generation;
            }
        }
    }
    if (!callback)
        return;
    callback(level, callback_text);
    Locked hold;
    // Put back only into the same configuration and an untouched slot: the
    // callback may have stopped the logger or set another callback.
    if (g_config && g_callback_generation == generation && !g_config->callback)
        g_config->callback = callback;
}

// The system's text for an error code, or null.
const char* system_text(int code) { return strerrordesc_np(code); }

int vformat_last_error(char* buffer, size_t size, const char* format, va_list args)
{
    if (!buffer || size == 0)
        return -1;
    buffer[0] = '\0';
    size_t n = 0;
    if (format) {
        n = used(vsnprintf(buffer, size, format, args), size);
        n += used(snprintf(buffer + n, size - n, ": "), size - n);
    }
    int rc = qx_last_strerror(buffer + n, size - n);
    if (rc != 0)
        snprintf(buffer + n, size - n, "OS returns error code %d", rc);
    return static_cast<int>(strlen(buffer));
}

// Runs f on the configuration under the lock; -1 when the logger is stopped.
template <typename F>
int with_config(F f)
{
    Locked hold;
    if (!g_config)
        return -1;
    return f(*g_config);
}

template <typename F>
uint32_t read_config(F f)
{
    Locked hold;
    return g_config ? f(*g_config) : 0;
}

uint32_t level_bits(uint32_t mask) { return mask & QX_LOG_ALL; }
uint8_t encrypt_bit(uint32_t mask) { return (mask & QX_LOG_ENCRYPT) ? 1 : 0; }
uint32_t with_encrypt(uint32_t mask, uint8_t encrypt) { return mask | (encrypt ? uint32_t{QX_LOG_ENCRYPT} : 0u); }

struct LevelName {
    const char* name;
    uint32_t value;
};

constexpr LevelName kLevels[] = {
    {"off", QX_LOG_OFF},     {"error", QX_LOG_ERROR}, {"warn", QX_LOG_WARN},
    {"info", QX_LOG_INFO},   {"debug", QX_LOG_DEBUG}, {"trace", QX_LOG_TRACE},
    {"encrypt", QX_LOG_ENCRYPT}, {"all", QX_LOG_ALL},
};

}  // namespace

// ---- start and stop -----------------------------------------------------

int qx_log_init()
{
    Locked hold;
    if (g_config)
        return 1;
    auto* c = static_cast<qx_log_config*>(calloc(1, sizeof(qx_log_config)));
    if (!c)
        return -1;
    c->max_file_size = kDefaultMaxFileSize;
    c->max_files = kDefaultMaxFiles;
    copy_bounded(c->app_name, sizeof c->app_name, kUnknownApp);
    c->public_key = qx_log_crypt_public_key();
    c->fd = -1;
    g_config = c;
    ++g_callback_generation;
    g_running.store(true, std::memory_order_release);
    LOG_SELF(QX_LOG_INFO, "qx_log_init", "Logging system startup");
    return 0;
}

int qx_log_init_with_levels(uint32_t eventlog_mask, uint32_t file_mask, uint32_t callback_mask,
                            const char* file_path, qx_log_callback callback, const char* app_name)
{
    Locked hold;
    int started = qx_log_init();
    if (started < 0)
        return -1;
    bool ok = qx_log_set_eventlog_level(eventlog_mask) == 0 &&
              (!app_name || qx_log_set_app_name(app_name) == 0) &&
              qx_log_set_file_level(file_mask) == 0 &&
              qx_log_set_callback_level(callback_mask) == 0 &&
              (!file_path || qx_log_set_file_path(file_path) == 0) &&
              qx_log_set_callback(callback) == 0;
    if (!ok) {
        qx_log_free();
        return -1;
    }
    return started;
}

int qx_log_free()
{
    Locked hold;
    qx_log_config* c = g_config;
    if (!c)
        return -1;
    LOG_SELF(QX_LOG_INFO, "qx_log_free", "Logging system shutdown");
    close_logfile(*c);
    free_handles(*c);
    plat_eventlog_close();
    g_running.store(false, std::memory_order_release);
    g_config = nullptr;
    ++g_callback_generation;
    explicit_bzero(c->key, sizeof c->key);
    free(c);
    return 0;
}

// ---- setters ------------------------------------------------------------

int qx_log_set_eventlog_level(uint32_t mask)
{
    return with_config([&](qx_log_config& c) {
        c.eventlog_mask = level_bits(mask);
        c.eventlog_encrypt = encrypt_bit(mask);
        return 0;
    });
}

int qx_log_set_callback_level(uint32_t mask)
{
    return with_config([&](qx_log_config& c) {
        c.callback_mask = level_bits(mask);
        c.callback_encrypt = encrypt_bit(mask);
        return 0;
    });
}

int qx_log_set_file_level(uint32_t mask)
{
    return with_config([&](qx_log_config& c) {
        uint8_t was_encrypt = c.file_encrypt;
        c.file_mask = level_bits(mask);
        c.file_encrypt = encrypt_bit(mask);
        if (c.file_encrypt)
            initialize_key(c);
        // Lines under a new key, or encrypted lines after plain ones, need a
        // key header before them: start the file afresh.
        if (c.file_encrypt || was_encrypt != c.file_encrypt)
            close_logfile(c);
        if (!c.file_mask)
            close_logfile(c);
        else
            open_logfile(c);  // a failure shows at the first record
        return 0;
    });
}

int qx_log_set_file_path(const char* path)
{
    // A cut path would name another file: refuse it rather than write there.
    if (!path || !path[0] || strnlen(path, kTextSize) >= kTextSize)
        return -1;
    return with_config([&](qx_log_config& c) {
        copy_bounded(c.file_path, sizeof c.file_path, path);
        close_logfile(c);
        if (c.file_mask)
            open_logfile(c);
        return 0;
    });
}

int qx_log_set_max_file_size(uint32_t bytes)
{
    if (bytes == 0)
        return -1;
    return with_config([&](qx_log_config& c) {
        c.max_file_size = bytes;
        return 0;
    });
}

int qx_log_set_max_files(uint32_t count)
{
    if (count == 0)
        return -1;
    return with_config([&](qx_log_config& c) {
        c.max_files = count;
        return 0;
    });
}

int qx_log_set_app_name(const char* name)
{
    if (!name)
        return -1;
    return with_config([&](qx_log_config& c) {
        copy_bounded(c.app_name, sizeof c.app_name, name);
        return 0;
    });
}

int qx_log_set_callback(qx_log_callback callback)
{
    return with_config([&](qx_log_config& c) {
        c.callback = callback;
        c.callback_thread = callback ? thread_id() : 0;
        ++g_callback_generation;
        return 0;
    });
}

int qx_log_set_key(const unsigned char key[48])
{
    if (!key)
        return -1;
    return with_config([&](qx_log_config& c) {
        memcpy(c.key, key, kKeySize);
        return 0;
    });
}

// ---- getters ------------------------------------------------------------

uint32_t qx_log_get_eventlog_level()
{
    return read_config([](qx_log_config& c) { return with_encrypt(c.eventlog_mask, c.eventlog_encrypt); });
}

uint32_t qx_log_get_file_level()
{
    return read_config([](qx_log_config& c) { return with_encrypt(c.file_mask, c.file_encrypt); });
}

uint32_t qx_log_get_callback_level()
{
    return read_config([](qx_log_config& c) { return with_encrypt(c.callback_mask, c.callback_encrypt); });
}

int qx_log_get_file_path(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    return with_config([&](qx_log_config& c) {
        copy_bounded(buffer, size, c.file_path);
        return 0;
    });
}

int qx_log_get_app_name(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    return with_config([&](qx_log_config& c) {
        copy_bounded(buffer, size, c.app_name);
        return 0;
    });
}

uint32_t qx_log_get_max_file_size()
{
    return read_config([](qx_log_config& c) { return c.max_file_size; });
}

uint32_t qx_log_get_max_files()
{
    return read_config([](qx_log_config& c) { return c.max_files; });
}

qx_log_callback qx_log_get_callback()
{
    Locked hold;
    return g_config ? g_config->callback : nullptr;
}

int qx_log_get_key(unsigned char* buffer, size_t size)
{
    if (!buffer)
        return -1;
    return with_config([&](qx_log_config& c) {
        memcpy(buffer, c.key, size < kKeySize ? size : kKeySize);
        return 0;
    });
}

int qx_log_is_initialized()
{
    Locked hold;
    return g_config ? 0 : -1;
}

// ---- logging ------------------------------------------------------------

void qx_log(uint32_t level, uint8_t sensitive, const char* file, const char* function, int line,
            const char* format, ...)
{
    if (!format || !file || !function || !g_running.load(std::memory_order_acquire))
        return;
    va_list args;
    va_start(args, format);
    vlog(level, sensitive, file, function, line, format, args);
    va_end(args);
}

void qx_log_last_error(uint32_t level, const char* file, const char* function, int line,
                       const char* format, ...)
{
    if (!format || !file || !function || !g_running.load(std::memory_order_acquire))
        return;
    KeepErrors keep;
    char text[kRecordSize];
    va_list args;
    va_start(args, format);
    vformat_last_error(text, sizeof text, format, args);
    va_end(args);
    qx_log(level, 0, file, function, line, "%s", text);
}

// ---- levels -------------------------------------------------------------

const char* qx_log_level_name(uint32_t level)
{
    uint32_t bits = level_bits(level);
    if (bits != QX_LOG_ALL && (bits & (bits - 1)) != 0)
        return "";
    for (const LevelName& l : kLevels)
        if (l.value == bits)
            return l.name;
    return "";
}

uint32_t qx_log_level_from_name(const char* name)
{
    if (!name || !name[0])
        return 0;
    for (const LevelName& l : kLevels)
        if (strcmp(l.name, name) == 0)
            return l.value;
    return 0;
}

uint32_t qx_log_level_cumulative(uint32_t level)
{
    if (level == 0 || level == QX_LOG_ALL)
        return level;
    if ((level & (level - 1)) != 0)
        return 0;
    return level | (level - 1);
}

// ---- result codes and the last error -----------------------------------

const char* qx_strerror(int code)
{
    switch (code) {
    case QX_OK:
        return "Operation Success.";
    case QX_ERR_FAILED:
        return "Operation Failed.";
    case QX_ERR_CERT:
        return "Certificate Security verification error";
    case QX_ERR_GENERAL:
        return "General Error.";
    case QX_ERR_NO_ENTRY:
        return "No such entry.";
    case QX_ERR_EXISTS:
        return "Entry already exists.";
    case QX_ERR_TABLE_FULL:
        return "Table is full.";
    case QX_ERR_PERMISSION:
        return "Permission denied.";
    case QX_ERR_INVALID:
        return "Invalid parameter.";
    case QX_ERR_NO_MEMORY:
        return "Cannot allocate necessary memory.";
    case QX_ERR_LAST:
        return "Largest error number.";
    default:
        return "Error mapping error code to string";
    }
}

int qx_format_last_error(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vformat_last_error(buffer, size, format, args);
    va_end(args);
    return n;
}

int qx_last_strerror(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    int code = qx_get_last_error();
    const char* text = system_text(code);
    if (!text) {
        LOG_SELF(QX_LOG_ERROR, "qx_last_strerror", "retrieving error string failed with errno=%d",
                 code);
        return code;
    }
    copy_bounded(buffer, size, text);
    return 0;
}
