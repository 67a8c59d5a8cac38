// The text of a log record from its printf format.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats like vsnprintf(out, size, format, args) and returns the characters
// stored (at most size - 1; size > 0). The conversions log calls mostly use
// (%s %d %i %u %x %X %c %%, with l, ll or z) are done here, which costs a
// fraction of the C library's set-up per call; any other conversion hands the
// whole format to vsnprintf, so the text is always the C library's.
size_t qx_log_vformat(char* out, size_t size, const char* format, va_list args);
