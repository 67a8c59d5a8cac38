// Bounded C-string helpers for narrow text (the system code page, which is
// UTF-8 here) and wide text (UTF-16 in char16_t; wchar_t is 32 bits on this
// platform and never carries wide text). Sizes count characters of the
// string's own width and include the terminator. Every function accepts null
// pointers and answers them with a fixed result.
#pragma once

#include <cstdarg>
#include <cstddef>

// The exported isblank keeps the C library's declaration and meaning (tab and
// space); see qx_isblank.cpp.
#include <ctype.h>

struct qx_list;

using qx_wchar = char16_t;

// ---- lengths, copies, appends ---------------------------------------------------

// Characters before the terminator, at most max; 0 for null.
size_t qx_strnlen(const char* s, size_t max);
size_t qx_wcsnlen(const char16_t* s, size_t max);

// Copies at most size - 1 characters and terminates. Returns the length of src
// counted up to size - 1 (the whole length when size is 0); 0 for a null src.
// A null dst or size 0 copies nothing.
size_t qx_strlcpy(char* dst, const char* src, size_t size);
size_t qx_wcslcpy(char16_t* dst, const char16_t* src, size_t size);

// Appends src after the text in dst within size characters in all and
// terminates. Returns length(dst) + length(src), each counted up to size;
// size when dst or src is null or dst holds no terminator within size.
size_t qx_strlcat(char* dst, const char* src, size_t size);
size_t qx_wcslcat(char16_t* dst, const char16_t* src, size_t size);

// ---- tests and comparisons --------------------------------------------------------

// 0 when s is null or empty, -1 otherwise.
int qx_str_is_empty(const char* s);
int qx_wstr_is_empty(const char16_t* s);
// 1 when s is empty or only decimal digits; 0 when null or another character occurs.
int qx_str_is_digits(const char* s);
int qx_wstr_is_digits(const char16_t* s);
// 1 when s holds a white-space character (space, tab, line feed, vertical tab,
// form feed, carriage return); 0 otherwise.
int qx_str_has_space(const char* s);
// Case-insensitive comparison with ASCII folding (negative, 0, positive);
// -1 when either argument is null.
int qx_stricmp(const char* a, const char* b);
int qx_wcsicmp(const char16_t* a, const char16_t* b);
int qx_strnicmp(const char* a, const char* b, size_t n);
int qx_wcsnicmp(const char16_t* a, const char16_t* b, size_t n);

// ---- in-place editing ---------------------------------------------------------------

// Replaces every `from` by `to`; returns the length of s.
size_t qx_str_replace_char(char* s, char from, char to);
// The same within the first size bytes, stopping at a terminator; returns the
// number of bytes looked at.
size_t qx_strn_replace_char(char* buf, size_t size, char from, char to);
// Copies src in lower case (ASCII) into dst, at most size - 1 characters, and
// terminates. -1 when dst or src is null or size is 0, else 0.
int qx_str_tolower(char* dst, const char* src, size_t size);
int qx_wstr_tolower(char16_t* dst, const char16_t* src, size_t size);
// Removes every trailing carriage return and line feed.
void qx_str_chomp(char* s);
// Cuts s after its last graphic character and returns a pointer to its first
// one; null for a null or empty s or one without graphic characters. Narrow
// graphic characters are the printable ASCII ones other than the space and
// every byte of a multi-byte UTF-8 sequence; wide ones are the letters, digits
// and punctuation of Unicode (surrogates count as graphic).
char* qx_str_trim(char* s);
char16_t* qx_wstr_trim(char16_t* s);
// Skips one leading double or single quote; then, when at least two characters
// remain, cuts one trailing double or single quote (the two need not match).
// Returns the result, or null when it is empty.
char* qx_str_unquote(char* s);
char16_t* qx_wstr_unquote(char16_t* s);

// ---- splitting ------------------------------------------------------------------------

// The re-entrant tokenizer of the C library; null when delimiters or context is
// missing.
char* qx_strtok(char* s, const char* delimiters, char** context);
// Splits a command line in place into at most max arguments: blanks inside
// double quotes do not split and the quotes go. Sets *count; -1 when an
// argument is missing, else 0.
int qx_str_tokenize(char* line, int* count, char** argv, int max);
// Splits s in place at the separators into a new qx_list of pointers into s.
// Separators inside a stretch opened by a quote character and closed by the
// same character do not split; an escape character takes the next character as
// it is (quotes and escapes stay in the text). Consecutive separators give
// empty elements. Null for a null s or an allocation failure. The caller frees
// the list with qx_list_free_nodes, and s.
qx_list* qx_str_split(char* s, const char* separators, const char* escapes, const char* quotes);

// ---- formatting ----------------------------------------------------------------------

// Always terminates. Returns the number of characters written when the text
// fits with its terminator, else size (the text is cut at size - 1); size
// without printing when buf or format is null or size is 0.
int qx_snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int qx_vsnprintf(char* buf, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
// The same for wide text, counted in UTF-16 units. The conversions are those of
// printf; as in wide printf, %s and %c take wide text (char16_t* and a UTF-16
// unit), %hs / %S and %hc / %C narrow (UTF-8) ones. %n writes nothing.
int qx_swprintf(char16_t* buf, size_t count, const char16_t* format, ...);
int qx_vswprintf(char16_t* buf, size_t count, const char16_t* format, va_list ap);

// ---- conversions ------------------------------------------------------------------------
// Each clears the output first, so a failed conversion leaves an empty string.
// Output sizes include the terminator; a size of 0 counts as a missing argument.

// System code page (UTF-8) to UTF-16 and back. A conversion error is not
// reported: malformed input becomes U+FFFD, and an output that does not fit is
// left empty. Null only when an argument is missing.
char16_t* qx_mb_to_wide(char16_t* wide, const char* text, size_t wide_size);
char* qx_wide_to_mb(char* text, const char16_t* wide, size_t size);
// Strict UTF-8 / UTF-16 conversions: malformed input (invalid or over-long
// UTF-8, encoded or lone surrogates, code points above U+10FFFF) or an output
// that does not fit gives null.
char16_t* qx_utf8_to_wide(char16_t* wide, const char* text, size_t wide_size);
char* qx_wide_to_utf8(char* text, const char16_t* wide, size_t size);
// UTF-16 units (resp. bytes) the converted text needs, terminator included;
// 0 for null or malformed input.
size_t qx_utf8_wide_len(const char* text);
size_t qx_wide_utf8_len(const char16_t* wide);
// UTF-8 to the system code page through UTF-16; null when an argument is
// missing or a conversion fails.
char* qx_utf8_to_ansi(char* out, const char* text, size_t size);
