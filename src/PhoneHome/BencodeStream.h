// The file-bound in-memory stream of a usage record: a byte buffer with
// independent read and write positions, bound to one file (UTF-16 path). In
// temp-twin mode the file is a hand-over point: a flush writes the main file
// only while it is absent and otherwise replaces "<path>.temp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <sstream>
#include <string>

// Result codes of the file operations of the usage records.
enum BencodeFileResult : int {
    kBencodeOk = 0,
    kBencodeIoFailed = -1,     // a read or write failed, or the text was not written
    kBencodeOpenFailed = -2,   // the file did not open (also: another holder has it)
    kBencodeInvalid = -3,      // the file is too large or not a valid record
    kBencodeNoStream = -4,     // no stream is bound
};

// Files above this size are refused on reading (exactly this size is read).
constexpr uint64_t kBencodeMaxFileSize = 10485760;
// The longest string a record may hold.
constexpr int64_t kBencodeMaxStringLength = 524288;
// Containers nested deeper than this make a record invalid; the reader
// recurses once per level and must not run out of stack on a hostile file.
constexpr int kBencodeMaxDepth = 256;

class CBencode;
class CBencodeList;
class CBencodeDictionary;

class CBencodeStream {
public:
    CBencodeStream(const std::u16string& path, bool tempTwin);
    virtual ~CBencodeStream();
    CBencodeStream(const CBencodeStream&) = delete;
    CBencodeStream& operator=(const CBencodeStream&) = delete;

    // Replaces the buffer with the file's bytes (the twin in temp-twin mode),
    // up to the first NUL byte; the file is created empty when absent.
    virtual int LoadStream();
    // Writes the whole buffer to the file; wroteTempTwin tells whether the
    // twin was written.
    virtual int FlushStream(bool& wroteTempTwin);

    // The text up to its first NUL byte.
    CBencodeStream& operator<<(const std::string& text);
    // The number in decimal.
    CBencodeStream& operator<<(int64_t number);
    // Collects up to 20 bytes before a ':' or 'e' (left unread) and converts
    // them as "%lld" does; anything else marks the stream failed.
    CBencodeStream& operator>>(int64_t& number);

    bool Read(char* buffer, size_t size);
    bool Write(const char* data, size_t size);
    // The next byte without consuming it; EOF at the end of the data.
    int Peek();
    bool Seekg(int64_t offset, std::ios_base::seekdir direction);
    bool Seekp(int64_t offset, std::ios_base::seekdir direction);
    int64_t Tellg();
    int64_t Tellp();
    bool Good() const;
    bool Eof() const;
    bool Fail() const;
    void ClearState();
    void ResetContent();

    const std::u16string& Path() const { return m_path; }

private:
    friend class CBencode;
    friend class CBencodeList;
    friend class CBencodeDictionary;

    void SetPath(const std::u16string& path) { m_path = path; }

    std::stringstream m_buffer;
    std::u16string m_path;
    bool m_tempTwin;
    int m_depth = 0;  // containers being read, for the nesting limit
};
