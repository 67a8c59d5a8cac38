#include "posture_sm/ByteBuffer.h"

#include <cstdlib>
#include <cstring>

namespace {

void wipeAndFree(unsigned char* data, int capacity)
{
    if (!data)
        return;
    explicit_bzero(data, static_cast<size_t>(capacity));
    std::free(data);
}

}  // namespace

ByteBuffer::ByteBuffer(int step) : m_step(step > 0 ? static_cast<uint32_t>(step) : 1u) {}

ByteBuffer::ByteBuffer(const unsigned char* bytes, int length, int step) : ByteBuffer(step)
{
    Append(bytes, length);
}

ByteBuffer::~ByteBuffer()
{
    Clear();
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : m_step(other.m_step)
{
    Append(other.m_data, other.m_length);
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
{
    if (!(*this == other))
        Assign(other.m_data, other.m_length);
    return *this;
}

bool ByteBuffer::operator==(const ByteBuffer& other) const
{
    return m_data && other.m_data && m_length == other.m_length &&
           std::memcmp(m_data, other.m_data, static_cast<size_t>(m_length)) == 0;
}

void ByteBuffer::Reserve(int n)
{
    if (n < 1 || m_capacity - m_length >= n)
        return;
    const int64_t missing = int64_t{m_length} + n - m_capacity;
    const int64_t grow = missing > int64_t{m_step} ? missing : int64_t{m_step};
    const int64_t capacity = int64_t{m_capacity} + grow;
    if (capacity > 0x7fffffff)
        return;
    // A new block for every growth, so no copy of the old bytes is left behind
    // unwiped by the allocator.
    auto* fresh = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
    if (!fresh)
        return;
    if (m_length > 0)
        std::memcpy(fresh, m_data, static_cast<size_t>(m_length));
    wipeAndFree(m_data, m_capacity);
    m_data = fresh;
    m_capacity = static_cast<int>(capacity);
}

void ByteBuffer::Append(const unsigned char* bytes, int n)
{
    if (n < 1 || !bytes)
        return;
    Reserve(n);
    if (m_capacity - m_length < n)
        return;
    std::memcpy(m_data + m_length, bytes, static_cast<size_t>(n));
    m_length += n;
}

void ByteBuffer::Assign(const unsigned char* bytes, int n)
{
    if (bytes && bytes == m_data) {
        // Assigning a prefix of its own bytes: keep them.
        if (n >= 0 && n <= m_length)
            m_length = n;
        return;
    }
    Clear();
    Append(bytes, n);
}

void ByteBuffer::Assign(const std::string& bytes)
{
    Assign(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

void ByteBuffer::Clear()
{
    wipeAndFree(m_data, m_capacity);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

void ByteBuffer::WriteAt(int offset, const unsigned char* bytes, int n)
{
    if (n < 1 || !bytes || offset < 0 || int64_t{offset} + n > m_length)
        return;
    std::memcpy(m_data + offset, bytes, static_cast<size_t>(n));
}

std::string ByteBuffer::str() const
{
    return m_data ? std::string(reinterpret_cast<const char*>(m_data), static_cast<size_t>(m_length))
                  : std::string();
}
