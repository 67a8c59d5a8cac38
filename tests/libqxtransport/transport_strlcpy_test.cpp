// The transport's bounded copy.
#include "libqxtransport/qx_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(TransportStrlcpy, CopiesBoundedAndReportsTheBoundedLength) {
    struct Case {
        const char* src;
        size_t size;
        const char* copied;  // null: the destination is left as it was
        size_t result;
    } cases[] = {
        {"hello", 10, "hello", 5},
        {"hello", 6, "hello", 5},
        {"hello", 5, "hell", 5},
        {"hello", 3, "he", 3},
        {"hello", 1, "", 1},
        {"hello", 0, nullptr, 0},
        {"", 4, "", 0},
        {nullptr, 4, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " size " + std::to_string(c.size));
        char dst[16];
        std::memset(dst, 'x', sizeof dst);
        dst[15] = '\0';
        EXPECT_EQ(qx_transport_strlcpy(dst, c.src, c.size), c.result);
        if (c.copied != nullptr) {
            EXPECT_STREQ(dst, c.copied);
        } else {
            EXPECT_EQ(dst[0], 'x');
        }
    }
    EXPECT_EQ(qx_transport_strlcpy(nullptr, "hello", 8), 5u);
}

TEST(TransportStrlcpy, ACommandLineLongerThanTheBufferIsCut) {
    std::string line(2000, 'a');
    char buf[1024];
    EXPECT_EQ(qx_transport_strlcpy(buf, line.c_str(), sizeof buf), sizeof buf);
    EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
}
