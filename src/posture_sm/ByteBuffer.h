// A growable byte buffer for the session's key material and cipher texts. It
// grows by at least its step, and wipes its bytes before it lets them go, since
// what it holds is usually secret.
#pragma once

#include <cstdint>
#include <string>

class ByteBuffer {
public:
    explicit ByteBuffer(int step = 64);
    ByteBuffer(const unsigned char* bytes, int length, int step);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer& other);
    // Assigns the other's bytes unless the two are equal.
    ByteBuffer& operator=(const ByteBuffer& other);

    // Both hold data, of the same length and bytes.
    bool operator==(const ByteBuffer& other) const;

    // Nothing for n < 1 or null bytes; else the bytes after the current ones.
    void Append(const unsigned char* bytes, int n);
    // Room for n more bytes: the capacity grows by the larger of the step and
    // what is missing.
    void Reserve(int n);
    void Assign(const unsigned char* bytes, int n);
    void Assign(const std::string& bytes);
    // Frees the data; length and capacity 0.
    void Clear();
    // Overwrites n bytes at the offset when they lie inside the data.
    void WriteAt(int offset, const unsigned char* bytes, int n);

    const unsigned char* data() const { return m_data; }
    int length() const { return m_length; }
    int capacity() const { return m_capacity; }
    bool empty() const { return m_length == 0; }
    std::string str() const;

private:
    unsigned char* m_data = nullptr;
    int m_length = 0;
    int m_capacity = 0;
    uint32_t m_step;
};
