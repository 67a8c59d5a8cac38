// Collects the logger's records through its callback sink, for checks of the
// lines a function logs. The callback sink serves only the thread that set it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/qx_log.h"

namespace lktest {

inline std::vector<std::pair<uint32_t, std::string>>& log_records()
{
    static std::vector<std::pair<uint32_t, std::string>> records;
    return records;
}

inline int record_log(uint32_t level, const char* message)
{
    log_records().emplace_back(level, message);
    return 0;
}

// Starts a logger whose every record lands in log_records().
inline void capture_log()
{
    qx_log_free();
    log_records().clear();
    qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record_log, "test");
}

inline bool logged(uint32_t level, const std::string& text)
{
    for (const auto& r : log_records())
        if (r.first == level && r.second == text)
            return true;
    return false;
}

// A record of the level whose text holds the part.
inline bool logged_with(uint32_t level, const std::string& part)
{
    for (const auto& r : log_records())
        if (r.first == level && r.second.find(part) != std::string::npos)
            return true;
    return false;
}

}  // namespace lktest
