// The text of a log record: an appender for fixed buffers and the message
// from its printf format.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Appends to a fixed buffer and cuts whatever goes beyond its last byte,
// which stays the terminator. Inline: a record makes a dozen appends.
class qx_log_text {
public:
    qx_log_text(char* buffer, size_t size) : m_buf(buffer), m_room(size - 1) { m_buf[0] = '\0'; }

    void add(const char* s, size_t n)
    {
        if (n > m_room - m_len)
            n = m_room - m_len;
        memcpy(m_buf + m_len, s, n);
        m_len += n;
        m_buf[m_len] = '\0';
    }
    void add(const char* s) { add(s, strlen(s)); }
    void add(char c)
    {
        if (m_len < m_room) {
            m_buf[m_len++] = c;
            m_buf[m_len] = '\0';
        }
    }
    // A literal: when it fits, a copy of constant size, which is done inline.
    template <size_t N>
    void lit(const char (&s)[N])
    {
        if (N - 1 <= m_room - m_len) {
            memcpy(m_buf + m_len, s, N - 1);
            m_len += N - 1;
            m_buf[m_len] = '\0';
        } else {
            add(s, N - 1);
        }
    }
    // Digits in base 10 or 16 (upper or lower case), a '-' first if negative.
    template <unsigned Base>
    void number(unsigned long long v, bool upper = true, bool negative = false)
    {
        static_assert(Base == 10 || Base == 16);
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        size_t n = negative ? 1 : 0;
        for (unsigned long long t = v;; t /= Base) {
            ++n;
            if (t < Base)
                break;
        }
        char scratch[24];
        // Straight into the buffer when the whole number fits, which it
        // nearly always does; else through scratch, to be cut.
        char* end = (n <= m_room - m_len ? m_buf + m_len : scratch) + n;
        char* p = end;
        do {
            *--p = digits[v % Base];
            v /= Base;
        } while (v);
        if (negative)
            *--p = '-';
        if (p == scratch) {
            add(scratch, n);
        } else {
            m_len += n;
            m_buf[m_len] = '\0';
        }
    }
    void hex(uint32_t v) { number<16>(v); }
    void dec(long long v)
    {
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        number<10>(u, true, v < 0);
    }

    size_t length() const { return m_len; }
    bool full() const { return m_len == m_room; }

private:
    char* m_buf;
    size_t m_room;
    size_t m_len = 0;
};

// Formats like vsnprintf(out, size, format, args) and returns the characters
// stored (at most size - 1; size > 0). The conversions log calls mostly use
// (%s %d %i %u %x %X %c %%, with l, ll or z) are done here, which costs a
// fraction of the C library's set-up per call; any other conversion hands the
// whole format to vsnprintf, so the text is always the C library's.
size_t qx_log_vformat(char* out, size_t size, const char* format, va_list args);
