#include "PhoneHome/BencodeStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"

namespace {

// The collector and our other processes must not see a record half-written:
// "no sharing" is an exclusive lock taken right after the open.
bool lock_exclusive(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool write_all(int fd, const char* data, size_t size, size_t* written) {
    *written = 0;
    while (*written < size) {
        ssize_t n = write(fd, data + *written, size - *written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        *written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CBencodeStream::CBencodeStream(const std::u16string& path, bool tempTwin)
    : m_buffer(std::ios::in | std::ios::out | std::ios::binary), m_path(path), m_tempTwin(tempTwin) {}

CBencodeStream::~CBencodeStream() = default;

int CBencodeStream::LoadStream() {
    const char* fn = "CBencodeStream::LoadStream";
    std::string path = WideToUtf8(m_path);
    if (m_tempTwin) path += ".temp";
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 && !lock_exclusive(fd)) {
        int e = errno;
        close(fd);
        fd = -1;
        errno = e;
    }
    if (fd < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to open file for reading (error %d)", errno);
        return kBencodeOpenFailed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "File read failed (error %d)", errno);
        close(fd);
        return kBencodeIoFailed;
    }
    if (static_cast<uint64_t>(st.st_size) > kBencodeMaxFileSize) {
        close(fd);
        QX_LOG(QX_LOG_ERROR, fn, "File size exceeds maximum limit");
        return kBencodeInvalid;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    int err = errno;
    close(fd);
    if (got < data.size()) {
        QX_LOG(QX_LOG_ERROR, fn, "File read failed (error %d)", err);
        return kBencodeIoFailed;
    }
    size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    m_buffer.str(data);
    m_buffer.clear();
    return kBencodeOk;
}

int CBencodeStream::FlushStream(bool& wroteTempTwin) {
    const char* fn = "CBencodeStream::FlushStream";
    wroteTempTwin = false;
    const std::string text = m_buffer.str();
    const std::string main = WideToUtf8(m_path);
    bool twin = false;
    int fd;
    if (m_tempTwin) {
        fd = open(main.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            twin = true;
            fd = open((main + ".temp").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
    } else {
        fd = open(main.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    // Emptied only once the lock is ours, so a holder's file is never cut short.
    if (fd >= 0 && (!lock_exclusive(fd) || ftruncate(fd, 0) != 0)) {
        int e = errno;
        close(fd);
        fd = -1;
        errno = e;
    }
    if (fd < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to open file for writing (error %d)", errno);
        return kBencodeOpenFailed;
    }
    size_t written = 0;
    if (!write_all(fd, text.data(), text.size(), &written)) {
        int e = errno;
        close(fd);
        QX_LOG(QX_LOG_ERROR, fn, "WriteFile function failed (error %d)", e);
        return kBencodeIoFailed;
    }
    if (close(fd) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "WriteFile function failed (error %d)", errno);
        return kBencodeIoFailed;
    }
    if (written != text.size()) {
        QX_LOG(QX_LOG_ERROR, fn, "File write failed");
        return kBencodeIoFailed;
    }
    wroteTempTwin = twin;
    return kBencodeOk;
}

CBencodeStream& CBencodeStream::operator<<(const std::string& text) {
    std::string_view v(text);
    size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    m_buffer.write(v.data(), static_cast<std::streamsize>(v.size()));
    return *this;
}

CBencodeStream& CBencodeStream::operator<<(int64_t number) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number));
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        m_buffer.setstate(std::ios::failbit);
        QX_LOG(QX_LOG_ERROR, "CBencodeStream::operator<<", "snprintf failed");
        return *this;
    }
    m_buffer.write(text, n);
    return *this;
}

CBencodeStream& CBencodeStream::operator>>(int64_t& number) {
    const char* fn = "CBencodeStream::operator>>";
    std::string text;
    for (;;) {
        int c = m_buffer.peek();
        if (c == std::char_traits<char>::eof()) break;
        if (c == ':' || c == 'e') {
            // strtoll stands for "%lld": blanks, a sign and leading zeros are
            // taken, and so is anything after the digits; out-of-range text is
            // refused rather than clamped.
            errno = 0;
            char* end = nullptr;
            long long value = std::strtoll(text.c_str(), &end, 10);
            if (end != text.c_str() && errno != ERANGE) {
                number = value;
                return *this;
            }
            break;
        }
        text.push_back(static_cast<char>(m_buffer.get()));
        if (text.size() >= 21) break;
    }
    m_buffer.setstate(std::ios::failbit);
    QX_LOG(QX_LOG_ERROR, fn, "Failed to read integer value");
    return *this;
}

bool CBencodeStream::Read(char* buffer, size_t size) {
    m_buffer.read(buffer, static_cast<std::streamsize>(size));
    return m_buffer.good();
}

bool CBencodeStream::Write(const char* data, size_t size) {
    m_buffer.write(data, static_cast<std::streamsize>(size));
    return m_buffer.good();
}

int CBencodeStream::Peek() { return m_buffer.peek(); }

bool CBencodeStream::Seekg(int64_t offset, std::ios_base::seekdir direction) {
    m_buffer.seekg(static_cast<std::streamoff>(offset), direction);
    return m_buffer.good();
}

bool CBencodeStream::Seekp(int64_t offset, std::ios_base::seekdir direction) {
    m_buffer.seekp(static_cast<std::streamoff>(offset), direction);
    return m_buffer.good();
}

int64_t CBencodeStream::Tellg() { return static_cast<int64_t>(m_buffer.tellg()); }
int64_t CBencodeStream::Tellp() { return static_cast<int64_t>(m_buffer.tellp()); }
bool CBencodeStream::Good() const { return m_buffer.good(); }
bool CBencodeStream::Eof() const { return m_buffer.eof(); }
bool CBencodeStream::Fail() const { return m_buffer.fail(); }
void CBencodeStream::ClearState() { m_buffer.clear(); }

// Both positions go back to the start with the new (empty) buffer.
void CBencodeStream::ResetContent() { m_buffer.str(std::string()); }
