// The signal-handler half of the crash dumps (qx_crash.h): self-contained, on
// the C library's async-signal-safe calls only, so that it can be built and
// checked on its own.
#pragma once

#include <cstdint>

// The civil date (proleptic Gregorian) of a day count since 1970-01-01; plain
// arithmetic, for time stamps made inside a signal handler.
inline void qx_civil_from_days(long long days, int* year, int* month, int* day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// Installs the handler with the dump folder (no trailing separator; empty for
// "beside the executable") and the program's version text, both copied.
// 0 when a handler was installed before for one of the signals, else 1.
int qx_crash_writer_install(const char* folder, const char* version);
