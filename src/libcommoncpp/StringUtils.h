// Text helpers over standard string objects that the upper layers share:
// editing, splitting and formatting, the UTF-8 / UTF-16 conversions, the
// codecs of the posture exchanges (form encoding, XML escaping, hexadecimal)
// and the policy server's URLs. Wide text is UTF-16 in std::u16string.
// Results come back by value or through reference arguments; failures give
// empty results, false or -1.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

// ---- Text operations ------------------------------------------------------

// Replaces every occurrence of from, left to right, resuming after the
// inserted text; nothing happens when text or from is empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
void ReplaceAll(std::u16string& text, const std::u16string& from, const std::u16string& to);

std::string EscapeBackslashes(const std::string& text);
// The content of every <password> element replaced by "****".
std::string MaskPasswordInXml(const std::string& text);
std::string ReplaceElementText(const std::string& text, const std::string& tag,
                               const std::string& replacement);
bool EndsWith(const std::string& text, const std::string& suffix);

// ASCII case folding: a modifiable text is folded in place; either form
// returns the folded copy.
std::string ToLower(std::string& text);
std::string ToLower(const std::string& text);
std::string ToUpper(std::string& text);
std::string ToUpper(const std::string& text);
// 0 when equal ignoring ASCII case, 1 otherwise.
int EqualsNoCase(const std::string& a, const std::string& b);

// Removes leading and trailing blanks and tabs in place; a text of nothing
// else becomes empty.
void Trim(std::string& text);
// While pattern occurs, erases the first character of its first occurrence.
void EraseOccurrences(std::string& text, const std::string& pattern);
// The first length bytes without their zero bytes.
std::string StringFromBuffer(const void* bytes, int length);
// A new[] copy with its terminator; the caller deletes it with delete[].
char* NewNarrowCopy(const std::string& text);

// Appends the pieces between occurrences of separator; consecutive separators
// give empty pieces, a separator that ends the text adds nothing, and a text
// without separator (or an empty separator) is one piece.
void SplitString(const std::string& text, std::list<std::string>& list, const std::string& separator);
// Appends the tokens between separators with the white space around each
// removed; empty tokens are skipped.
void Tokenize(const std::string& text, std::list<std::string>& list, char separator);
void Tokenize(const std::string& text, char separator, std::list<std::string>* list);

// The whole printf-style result; empty for a null format.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// ---- Conversions ----------------------------------------------------------
// The system code page ("ANSI") and the C runtime's multibyte encoding are
// UTF-8; invalid input gives an empty result.

std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& wide);
std::string Utf8ToAnsi(const std::string& text);
// Converts text and its terminator into at most size_bytes / 2 units and
// returns the units written, terminator included; 0 (and an empty buffer when
// there is one) on failure.
size_t Utf8ToWideBuffer(const char* text, char16_t* buffer, size_t size_bytes);
// The same for bytes of UTF-8.
size_t WideToUtf8Buffer(const char16_t* wide, char* buffer, size_t size);
// A new[] array of strlen(text) + 1 units; null when it cannot be allocated.
char16_t* MultiByteToNewWide(const char* text);
// A unit that cannot be converted ends the result.
std::string WideToMultiByte(const char16_t* wide);

// ---- Codecs ---------------------------------------------------------------

// Form encoding: letters and digits kept, with keep_printable every byte from
// 33 to 126 too; a blank is "+" when space_as_plus is 1, else "%20"; every
// other byte "%" and two lower-case hexadecimal digits.
std::string UrlEncode(const std::string& text, int space_as_plus, int keep_printable);
void UrlEncode(std::string* out, const std::string& text, int space_as_plus, int keep_printable);
// "+" is a blank and "%" with two hexadecimal digits that byte; a "%" without
// two digits after it stays as it is.
std::string UrlDecode(const std::string& text);
std::string XmlEscape(const std::string& text);
// Only the characters that would end an element ("&", "<", ">"): for a
// server's own value echoed back in a report, which then reads back as it
// came.
std::string XmlEscapeMarkup(const std::string& text);
bool SplitKeyValue(const std::string& text, std::string& key, std::string& value);

std::string BytesToHexString(const unsigned char* bytes, size_t count);
void BytesToHexChars(char* out, const unsigned char* bytes, size_t count);
// count 0: up to the terminator. An odd count makes the first digit a byte
// alone; stops at the first character that is not a digit. Returns the bytes
// written.
size_t HexToBytes(unsigned char* out, const char* hex, size_t count);
uint32_t HexToUInt(const std::string& text);

// The 32-byte SHA-256 of the file's contents, through the product runtime's
// hash manager; 0, or -1 for any other status (size below 32, a file that
// cannot be read).
int GetFileSHA256(const std::u16string& path, unsigned char* out, size_t size);
// Base64 of RFC 4648 without line breaks through the crypto front end:
// decoding when decode is true, else encoding. 0 with the bytes in output;
// -1 for an empty input; the codec's result (output unchanged) when it fails.
int Base64(const std::string& input, std::string& output, bool decode);
// The same through a coder the caller keeps (qx_code_init), for callers that
// code often and would otherwise bind the crypto library every time.
struct qx_code_handle;
int Base64(const std::string& input, std::string& output, bool decode, qx_code_handle* coder);

// ---- URLs of the policy server ----------------------------------------------

enum UrlProtocol {
    URL_PROTOCOL_HTTP = 1,
    URL_PROTOCOL_HTTPS = 2,
};

class Url {
public:
    static std::string Generate(int protocol, const std::string& host, const std::string& port,
                                const std::string& path);
    static std::string GetHostFromPeer(const std::string& peer);
    static uint16_t GetPortFromPeer(const std::string& peer);
    static std::string GetBaseUrl(const std::string& url);
    // Both throw std::invalid_argument carrying the url when it has none.
    static std::string GetFileName(const std::string& url);
    static std::string GetPath(const std::string& url);
};

std::string makeURLFromPeer(const std::string& peer);
