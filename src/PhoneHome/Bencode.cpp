#include "PhoneHome/Bencode.h"

#include <cstring>
#include <limits>

#include "libcommon/qx_log.h"

namespace {

std::string up_to_nul(const std::string& text) {
    size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

bool read_byte(CBencodeStream& stream, char& c) { return stream.Read(&c, 1); }

// Counts one more container level on the stream for as long as it lives.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    bool too_deep() const { return depth_ > kBencodeMaxDepth; }

private:
    int& depth_;
};

// A new value for the kind its first byte announces.
CBencode* new_value(int first, const char** kind) {
    switch (first) {
        case 'd':
            *kind = "dictionary";
            return new CBencodeDictionary(true);
        case 'i':
            *kind = "integer";
            return new CBencode(kBencodeInteger);
        case 'l':
            *kind = "list";
            return new CBencodeList(true);
        default:
            *kind = "string";
            return new CBencode(kBencodeString);
    }
}

bool values_equal(const CBencode* a, const CBencode* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

}  // namespace

// ---- CBencode ----

CBencode::CBencode(BencodeType type) : m_type(type) {}
CBencode::CBencode(const std::string& text) : m_type(kBencodeString), m_string(up_to_nul(text)) {}
CBencode::CBencode(int64_t number) : m_type(kBencodeInteger), m_integer(number) {}
CBencode::~CBencode() = default;

bool CBencode::Externalize(CBencodeStream& stream) {
    switch (m_type) {
        case kBencodeInteger:
            stream << "i" << m_integer << "e";
            return stream.Good();
        case kBencodeString:
            stream << static_cast<int64_t>(m_string.size()) << ":" << m_string;
            return stream.Good();
        default:
            return false;
    }
}

bool CBencode::Internalize(CBencodeStream& stream) {
    const char* fn = "CBencode::Internalize";
    if (m_type == kBencodeString) return GetStringFromStream(stream, m_string);
    if (m_type != kBencodeInteger) return false;
    char c = 0;
    if (!read_byte(stream, c) || c != 'i') {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize integer type identifier");
        return false;
    }
    int64_t value = 0;
    stream >> value;
    if (stream.Fail()) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize integer value");
        return false;
    }
    if (!read_byte(stream, c) || c != 'e') {
        QX_LOG(QX_LOG_ERROR, fn, "Integer internalize failed");
        return false;
    }
    m_integer = value;
    return true;
}

void CBencode::Clear() {
    m_integer = 0;
    m_string.clear();
}

bool CBencode::operator==(const CBencode& other) const {
    if (m_type != other.m_type) return false;
    if (m_type == kBencodeInteger) return m_integer == other.m_integer;
    if (m_type == kBencodeString) return m_string == other.m_string;
    return false;
}

bool CBencode::Get(std::string& out) const {
    if (m_type != kBencodeString) {
        QX_LOG(QX_LOG_ERROR, "CBencode::Get", "Bencode is not of type string");
        return false;
    }
    out = m_string;
    return true;
}

bool CBencode::Get(int64_t& out) const {
    if (m_type != kBencodeInteger) {
        QX_LOG(QX_LOG_ERROR, "CBencode::Get", "Bencode is not of type integer");
        return false;
    }
    out = m_integer;
    return true;
}

bool CBencode::Set(const std::string& text) {
    if (m_type != kBencodeString) {
        QX_LOG(QX_LOG_ERROR, "CBencode::Set", "Bencode is not of type string");
        return false;
    }
    m_string = up_to_nul(text);
    return true;
}

bool CBencode::Set(int64_t number) {
    if (m_type != kBencodeInteger) {
        QX_LOG(QX_LOG_ERROR, "CBencode::Set", "Bencode is not of type integer");
        return false;
    }
    m_integer = number;
    return true;
}

bool CBencode::Add(int64_t delta) {
    const char* fn = "CBencode::Add";
    if (m_type != kBencodeInteger) {
        QX_LOG(QX_LOG_ERROR, fn, "Add function called for non-Integer bencode type");
        return false;
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if ((delta > 0 && m_integer > kMax - delta) || (delta < 0 && m_integer < kMin - delta)) {
        QX_LOG(QX_LOG_ERROR, fn, "Add operation will cause integer overflow");
        return false;
    }
    m_integer += delta;
    return true;
}

bool CBencode::GetStringFromStream(CBencodeStream& stream, std::string& out) {
    const char* fn = "CBencode::GetStringFromStream";
    int64_t length = -1;
    stream >> length;
    char colon = 0;
    if (stream.Fail() || length < 0 || length > kBencodeMaxStringLength || !read_byte(stream, colon) ||
        colon != ':') {
        QX_LOG(QX_LOG_ERROR, fn, "Illegal bencode string");
        return false;
    }
    std::string bytes(static_cast<size_t>(length), '\0');
    if (length > 0) stream.Read(bytes.data(), bytes.size());
    if (stream.Fail()) {  // fewer bytes than announced
        QX_LOG(QX_LOG_ERROR, fn, "Illegal bencode string");
        return false;
    }
    out = up_to_nul(bytes);
    return true;
}

// ---- CBencodeList ----

CBencodeList::CBencodeList(bool tempTwin) : CBencode(kBencodeList), m_tempTwin(tempTwin) {}

CBencodeList::CBencodeList(const std::u16string& path, int* result, bool tempTwin)
    : CBencodeList(tempTwin) {
    SetFilePath(path);
    int rc = Load();
    if (rc != kBencodeOk) {
        QX_LOG(QX_LOG_ERROR, "CBencodeList::CBencodeList", "CBencodeList Internalize failed %d", rc);
        Clear();
    }
    if (result != nullptr) *result = rc;
}

CBencodeList::~CBencodeList() {
    Clear();
    delete m_stream;
}

bool CBencodeList::Externalize(CBencodeStream& stream) {
    const char* fn = "CBencodeList::Externalize";
    stream << "l";
    if (!stream.Good()) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to externalize list type identifier");
        return false;
    }
    for (CBencode* item : m_items) {
        if (item == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "NULL item stored in list");
            return false;
        }
        if (!item->Externalize(stream)) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to externalize list item");
            return false;
        }
    }
    stream << "e";
    return stream.Good();
}

bool CBencodeList::Internalize(CBencodeStream& stream) {
    const char* fn = "CBencodeList::Internalize";
    DepthGuard depth(stream.m_depth);
    if (depth.too_deep()) {
        QX_LOG(QX_LOG_ERROR, fn, "Bencode record nested too deeply");
        return false;
    }
    char c = 0;
    if (!read_byte(stream, c)) {
        if (stream.Eof()) return true;  // empty input
        QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize list type identifier");
        return false;
    }
    if (c != 'l') {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize list type identifier");
        return false;
    }
    Clear();
    for (;;) {
        int next = stream.Peek();
        if (next == std::char_traits<char>::eof()) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize list item identifier");
            return false;
        }
        if (next == 'e') {
            read_byte(stream, c);
            return stream.Good();
        }
        const char* kind = "";
        CBencode* item = new_value(next, &kind);
        if (!item->Internalize(stream)) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize list item of type %s", kind);
            delete item;
            return false;
        }
        m_items.push_back(item);
    }
}

void CBencodeList::Clear() {
    for (CBencode* item : m_items) delete item;
    m_items.clear();
}

bool CBencodeList::operator==(const CBencode& other) const {
    const auto* list = dynamic_cast<const CBencodeList*>(&other);
    if (list == nullptr || list->m_items.size() != m_items.size()) return false;
    for (size_t i = 0; i < m_items.size(); ++i)
        if (!values_equal(m_items[i], list->m_items[i])) return false;
    return true;
}

CBencode* CBencodeList::operator[](unsigned index) {
    if (index >= m_items.size()) {
        QX_LOG(QX_LOG_ERROR, "CBencodeList::operator[]", "Out-of-bound bencode list item access");
        return nullptr;
    }
    return m_items[index];
}

bool CBencodeList::AddList(CBencodeList*& item) {
    if (item == nullptr) item = new CBencodeList(true);
    m_items.push_back(item);
    return true;
}

bool CBencodeList::AddDictionary(CBencodeDictionary*& item) {
    if (item == nullptr) item = new CBencodeDictionary(true);
    m_items.push_back(item);
    return true;
}

bool CBencodeList::AddString(const std::string& text) {
    m_items.push_back(new CBencode(text));
    return true;
}

bool CBencodeList::AddInteger(int64_t number) {
    m_items.push_back(new CBencode(number));
    return true;
}

bool CBencodeList::Erase(unsigned index) {
    if (index >= m_items.size()) {
        QX_LOG(QX_LOG_ERROR, "CBencodeList::Erase", "Out-of-bound bencode list item access");
        return false;
    }
    m_items.erase(m_items.begin() + index);
    return true;
}

bool CBencodeList::Remove(unsigned index) {
    if (index >= m_items.size()) {
        QX_LOG(QX_LOG_ERROR, "CBencodeList::Remove", "Out-of-bound bencode list item access");
        return false;
    }
    delete m_items[index];
    m_items.erase(m_items.begin() + index);
    return true;
}

void CBencodeList::SetFilePath(const std::u16string& path) {
    if (m_stream == nullptr)
        m_stream = new CBencodeStream(path, m_tempTwin);
    else
        m_stream->SetPath(path);
}

int CBencodeList::Load() {
    if (m_stream == nullptr) return kBencodeNoStream;
    int rc = m_stream->LoadStream();
    if (rc != kBencodeOk) return rc;
    m_stream->m_depth = 0;
    return Internalize(*m_stream) ? kBencodeOk : kBencodeInvalid;
}

// ---- CBencodeDictionary ----

CBencodeDictionary::CBencodeDictionary(bool tempTwin) : CBencode(kBencodeDictionary), m_tempTwin(tempTwin) {}

CBencodeDictionary::CBencodeDictionary(const std::u16string& path, int* result, bool tempTwin)
    : CBencodeDictionary(tempTwin) {
    SetFilePath(path);
    int rc = Load();
    if (rc != kBencodeOk) {
        QX_LOG(QX_LOG_ERROR, "CBencodeDictionary::CBencodeDictionary", "Bencode dictionary internalize failed %d",
               rc);
        Clear();
    }
    if (result != nullptr) *result = rc;
}

CBencodeDictionary::~CBencodeDictionary() {
    Clear();
    delete m_stream;
}

bool CBencodeDictionary::Externalize(CBencodeStream& stream) {
    const char* fn = "CBencodeDictionary::Externalize";
    stream << "d";
    if (!stream.Good()) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to externalize dictionary type identifier");
        return false;
    }
    for (const auto& [key, value] : m_entries) {
        if (value == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Dictionary item is NULL");
            return false;
        }
        stream << static_cast<int64_t>(key.size()) << ":" << key;
        if (!stream.Good()) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to externalize key string");
            return false;
        }
        if (!value->Externalize(stream)) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to externalize value");
            return false;
        }
    }
    stream << "e";
    return stream.Good();
}

bool CBencodeDictionary::Internalize(CBencodeStream& stream) {
    const char* fn = "CBencodeDictionary::Internalize";
    DepthGuard depth(stream.m_depth);
    if (depth.too_deep()) {
        QX_LOG(QX_LOG_ERROR, fn, "Bencode record nested too deeply");
        return false;
    }
    char c = 0;
    if (!read_byte(stream, c)) {
        if (stream.Eof()) return true;  // empty input: the dictionary stays as it was
        QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize dictionary type identifier");
        return false;
    }
    if (c != 'd') {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize dictionary type identifier");
        return false;
    }
    Clear();
    for (;;) {
        if (stream.Peek() == 'e') {
            read_byte(stream, c);
            return stream.Good();
        }
        std::string key;
        if (!GetStringFromStream(stream, key) || m_entries.count(key) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize key string");
            return false;
        }
        int next = stream.Peek();
        if (next == std::char_traits<char>::eof()) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize value type identifier");
            return false;
        }
        const char* kind = "";
        CBencode* value = new_value(next, &kind);
        if (!value->Internalize(stream)) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to internalize value of type %s", kind);
            delete value;
            return false;
        }
        m_entries.emplace(std::move(key), value);
    }
}

void CBencodeDictionary::Clear() {
    for (auto& entry : m_entries) delete entry.second;
    m_entries.clear();
}

bool CBencodeDictionary::operator==(const CBencode& other) const {
    const auto* dict = dynamic_cast<const CBencodeDictionary*>(&other);
    if (dict == nullptr || dict->m_entries.size() != m_entries.size()) return false;
    for (auto a = m_entries.begin(), b = dict->m_entries.begin(); a != m_entries.end(); ++a, ++b)
        if (a->first != b->first || !values_equal(a->second, b->second)) return false;
    return true;
}

bool CBencodeDictionary::Set(const std::string& key, CBencode* value) {
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        if (it->second != value) delete it->second;
        m_entries.erase(it);
    }
    m_entries.emplace(key, value);
    return true;
}

bool CBencodeDictionary::Set(const std::string& key, const std::string& text) {
    return Set(key, static_cast<CBencode*>(new CBencode(text)));
}

bool CBencodeDictionary::Set(const std::string& key, int64_t number) {
    return Set(key, static_cast<CBencode*>(new CBencode(number)));
}

bool CBencodeDictionary::Add(const std::string& key, int64_t delta) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return Set(key, delta);
    if (it->second == nullptr) return false;
    return it->second->Add(delta);
}

bool CBencodeDictionary::Get(const std::string& key, CBencodeDictionary*& out, bool create) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        if (!create) return false;
        out = new CBencodeDictionary(true);
        m_entries.emplace(key, out);
        return true;
    }
    auto* dict = dynamic_cast<CBencodeDictionary*>(it->second);
    if (dict == nullptr) {
        QX_LOG(QX_LOG_ERROR, "CBencodeDictionary::Get", "Dictionary item is not a dictionary");
        out = nullptr;
        return false;
    }
    out = dict;
    return true;
}

bool CBencodeDictionary::Get(const std::string& key, CBencodeList*& out, bool create) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        if (!create) return false;
        out = new CBencodeList(true);
        m_entries.emplace(key, out);
        return true;
    }
    auto* list = dynamic_cast<CBencodeList*>(it->second);
    if (list == nullptr) {
        QX_LOG(QX_LOG_ERROR, "CBencodeDictionary::Get", "Dictionary item is not a list");
        out = nullptr;
        return false;
    }
    out = list;
    return true;
}

bool CBencodeDictionary::Get(const std::string& key, std::string& out) {
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second == nullptr) return false;
    return it->second->Get(out);
}

bool CBencodeDictionary::Get(const std::string& key, int64_t& out) {
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second == nullptr) return false;
    return it->second->Get(out);
}

bool CBencodeDictionary::GetType(const std::string& key, BencodeType& out) {
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second == nullptr) return false;
    out = it->second->Type();
    return true;
}

bool CBencodeDictionary::Remove(const std::string& key) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return false;
    delete it->second;
    m_entries.erase(it);
    return true;
}

void CBencodeDictionary::SetFilePath(const std::u16string& path) {
    if (m_stream == nullptr)
        m_stream = new CBencodeStream(path, m_tempTwin);
    else
        m_stream->SetPath(path);
}

int CBencodeDictionary::Load() {
    if (m_stream == nullptr) return kBencodeNoStream;
    int rc = m_stream->LoadStream();
    if (rc != kBencodeOk) return rc;
    m_stream->m_depth = 0;
    return Internalize(*m_stream) ? kBencodeOk : kBencodeInvalid;
}

namespace {

// Writes a container's text into its bound stream and, with flush, the file.
template <class Container>
int externalize_bound(Container& c, CBencodeStream* stream, bool tempTwin, bool flush, const char* fn) {
    if (stream == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Bencode stream should be set before calling Externalize");
        return kBencodeNoStream;
    }
    stream->ClearState();
    stream->ResetContent();
    bool written = c.Externalize(*stream);
    if (!flush) return written ? kBencodeOk : kBencodeIoFailed;
    if (!written) {
        stream->ResetContent();
        return kBencodeIoFailed;
    }
    bool twin = false;
    int rc = stream->FlushStream(twin);
    if (rc != kBencodeOk) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to flush stream to the file %d", rc);
        stream->ResetContent();
        return rc;
    }
    // The main file was handed over to the collector: start afresh.
    if (tempTwin && !twin) c.Clear();
    stream->ResetContent();
    return kBencodeOk;
}

}  // namespace

int CBencodeList::Externalize(bool flush) {
    return externalize_bound(*this, m_stream, m_tempTwin, flush, "CBencodeList::Externalize");
}

int CBencodeDictionary::Externalize(bool flush) {
    return externalize_bound(*this, m_stream, m_tempTwin, flush, "CBencodeDictionary::Externalize");
}
