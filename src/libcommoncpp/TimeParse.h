// The system's own date and time parser. It lives in a namespace because the
// C library declares a strptime of its own with different rules.
#pragma once

#include <ctime>

namespace lk {

// Parses text by format into the fields of tm that the conversions name; the
// other fields are left alone, so the caller zeroes tm first. Returns the
// first character after what was parsed (the parse ends successfully when the
// text runs out, whatever format remains), or null when the text does not
// match the format.
const char* strptime(const char* text, const char* format, struct tm* tm);

}  // namespace lk
