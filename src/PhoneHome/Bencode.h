// Bencode values of the usage records: integers and strings (CBencode),
// lists and dictionaries. A container owns its values and its bound stream;
// deleting or clearing it deletes what it owns. One value belongs to at most
// one container.
//
// Text form (as BitTorrent's): "i<n>e", "<len>:<bytes>", "l...e", "d...e" with
// the keys in ascending unsigned byte order. The reader is tolerant: numbers
// in any form "%lld" accepts, keys in any order, empty input is success, and
// bytes after the top-level value are not read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "PhoneHome/BencodeStream.h"

enum BencodeType : int32_t {
    kBencodeInteger = 0,
    kBencodeString = 1,
    kBencodeList = 2,
    kBencodeDictionary = 3,
};

// The value base class, and the concrete class of integers and strings. A
// string never holds a NUL byte: text is kept up to its first NUL.
class CBencode {
public:
    explicit CBencode(BencodeType type);
    explicit CBencode(const std::string& text);
    explicit CBencode(int64_t number);
    virtual ~CBencode();
    CBencode(const CBencode&) = delete;
    CBencode& operator=(const CBencode&) = delete;

    virtual bool Externalize(CBencodeStream& stream);
    virtual bool Internalize(CBencodeStream& stream);
    virtual void Clear();
    virtual bool operator==(const CBencode& other) const;

    BencodeType Type() const { return m_type; }

    bool Get(std::string& out) const;
    bool Get(int64_t& out) const;
    bool Set(const std::string& text);
    bool Set(int64_t number);
    // Adds delta to an integer; false (value unchanged) when the sum would
    // leave the signed 64-bit range.
    bool Add(int64_t delta);

    // One string in text form.
    static bool GetStringFromStream(CBencodeStream& stream, std::string& out);

protected:
    BencodeType m_type;
    int64_t m_integer = 0;
    std::string m_string;
};

class CBencodeList : public CBencode {
public:
    explicit CBencodeList(bool tempTwin);
    // Binds the file and loads it; *result gets the load's code (a failed
    // load leaves the list empty).
    CBencodeList(const std::u16string& path, int* result, bool tempTwin);
    ~CBencodeList() override;

    bool Externalize(CBencodeStream& stream) override;
    bool Internalize(CBencodeStream& stream) override;
    void Clear() override;
    bool operator==(const CBencode& other) const override;

    // The item, or null past the end.
    CBencode* operator[](unsigned index);
    size_t Count() const { return m_items.size(); }

    // Append the given container, or a new empty one (temp-twin mode) whose
    // address is stored back into a null pointer.
    bool AddList(CBencodeList*& item);
    bool AddDictionary(CBencodeDictionary*& item);
    bool AddString(const std::string& text);
    bool AddInteger(int64_t number);
    // Detaches the item; the caller owns it then.
    bool Erase(unsigned index);
    // Deletes the item.
    bool Remove(unsigned index);

    void SetFilePath(const std::u16string& path);
    int Load();
    int Externalize(bool flush);
    // The bound stream (null until a file is bound): after Externalize(false)
    // it holds the list's text.
    CBencodeStream* Stream() { return m_stream; }

private:
    std::vector<CBencode*> m_items;
    CBencodeStream* m_stream = nullptr;
    bool m_tempTwin;
};

class CBencodeDictionary : public CBencode {
public:
    explicit CBencodeDictionary(bool tempTwin);
    // Binds the file and loads it; *result gets the load's code (a failed
    // load leaves the dictionary empty).
    CBencodeDictionary(const std::u16string& path, int* result, bool tempTwin);
    ~CBencodeDictionary() override;

    bool Externalize(CBencodeStream& stream) override;
    bool Internalize(CBencodeStream& stream) override;
    void Clear() override;
    // Same number of entries, same keys and equal values.
    bool operator==(const CBencode& other) const override;

    // The key holds the object from now on (the dictionary owns it); an
    // earlier value under the key is deleted. Always true.
    virtual bool Set(const std::string& key, CBencode* value);
    virtual bool Set(const std::string& key, const std::string& text);
    virtual bool Set(const std::string& key, int64_t number);
    // A missing key becomes an integer equal to delta.
    virtual bool Add(const std::string& key, int64_t delta);
    // Present and of the kind: out = it. Absent: false, or with create a new
    // empty container (temp-twin mode) under the key.
    virtual bool Get(const std::string& key, CBencodeDictionary*& out, bool create);
    virtual bool Get(const std::string& key, CBencodeList*& out, bool create);
    virtual bool Get(const std::string& key, std::string& out);
    virtual bool Get(const std::string& key, int64_t& out);
    virtual bool GetType(const std::string& key, BencodeType& out);
    virtual bool Remove(const std::string& key);

    using CBencode::Add;
    using CBencode::Get;
    using CBencode::Set;

    size_t Count() const { return m_entries.size(); }

    // Binds the file (or changes its path); loads nothing.
    void SetFilePath(const std::u16string& path);
    // -4 unbound; the stream's code; -3 when the text is not a valid record
    // (what was read until then stays); 0.
    int Load();
    // The text into the bound stream and, with flush, into the file; a
    // temp-twin dictionary whose text went to the main file is cleared.
    int Externalize(bool flush);
    CBencodeStream* Stream() { return m_stream; }

private:
    std::map<std::string, CBencode*> m_entries;  // std::string orders bytes unsigned
    CBencodeStream* m_stream = nullptr;
    bool m_tempTwin;
};
