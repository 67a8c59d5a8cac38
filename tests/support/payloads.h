// Payload records in tests: as the codec writes them, and read back from a
// message (a record that does not decode fails the test).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "messages/tav_msg_types.h"
#include "module/TavMsg.h"

namespace lktest {

template <class T>
std::string encoded(const T& record)
{
    std::string out;
    record.Encode(out);
    return out;
}

template <class T>
T decoded(const TavMsg& m)
{
    T record;
    EXPECT_EQ(record.Decode(m.payload), 0) << msgTypeToString(m.type);
    return record;
}

}  // namespace lktest
