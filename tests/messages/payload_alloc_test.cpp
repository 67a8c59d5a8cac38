// A decoder allocates no more than the bytes in front of it can hold: a
// count that the payload cannot meet costs nothing, and one that it could
// only just meet reserves for the elements those bytes could carry.
// This executable replaces the global operator new to measure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "messages/tav_payloads.h"
#include "payload_table.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};

struct Measure {
    Measure()
    {
        g_largest = 0;
        g_total = 0;
        g_counting = true;
    }
    ~Measure() { g_counting = false; }
};

std::string u32le(uint32_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

}  // namespace

void* operator new(size_t size)
{
    if (g_counting) {
        g_total += size;
        size_t seen = g_largest;
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

TEST(PayloadAllocation, UnmeetableCountsAllocateNothing)
{
    const std::string cases[][2] = {
        {"TavMsgPreferenceList", fromHex("512040420f00500300000000")},  // a million in ten bytes
        {"TavMsgCertRequest", fromHex("4a0300000000030000000021000000002100000000") +
                                  fromHex("20f0ffffff") + std::string(64, '\x21')},
        {"TavMsgLocale", fromHex("5c21f0ffffff") + std::string(64, 'x')},
        {"TavMsgProfileStatus", fromHex("5b23ffffff3f") + std::string(64, '\0')},
    };
    for (const auto& [name, payload] : cases) {
        const auto& ops = payloadOps(name);
        std::string text, encoded;
        int rc;
        {
            Measure m;
            rc = ops.decode(payload, text, encoded);
        }
        EXPECT_EQ(rc, -2) << name;
        EXPECT_EQ(g_total.load(), 0u) << name;
    }
}

TEST(PayloadAllocation, ALargeCountReservesOnlyWhatTheBytesCanCarry)
{
    // One MiB after the count, which claims as many elements as there are
    // bytes; the elements themselves are garbage, so decoding fails at the
    // first one. Reserving the count would take the count times the element
    // size (a hundred times the payload for requirement items).
    const size_t body = 1 << 20;
    struct Case {
        const char* name;
        std::string head;
        size_t elementSize;
    } const cases[] = {
        {"TavMsgRemediationList", fromHex("53030000000003000000002100000000") + '\x20',
         sizeof(TavMsgRqmtItem)},
        {"TavMsgProductList", fromHex("4f2100000000") + '\x20', sizeof(TavMsgProduct)},
        {"TavMsgPreferenceList", fromHex("51") + '\x20', sizeof(TavMsgPreference)},
        {"TavMsgCertRequest", fromHex("4a0300000000030000000021000000002100000000") + '\x20',
         sizeof(std::string)},
    };
    for (const auto& c : cases) {
        const std::string payload = c.head + u32le(body) + std::string(body, '\x7f');
        const auto& ops = payloadOps(c.name);
        std::string text, encoded;
        int rc;
        {
            Measure m;
            rc = ops.decode(payload, text, encoded);
        }
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_GT(g_largest.load(), 0u) << c.name;
        // At least five bytes per element, so at most body / 5 elements.
        EXPECT_LE(g_largest.load(), body / 5 * c.elementSize) << c.name;
        EXPECT_LT(g_largest.load(), size_t(body) * c.elementSize / 4) << c.name;
    }
}
