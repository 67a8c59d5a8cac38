// The discovery runner: finds the policy server by probing candidates in
// rounds, and hands the first validated server to the discovery machine.
#pragma once

#include <cstdint>
#include <string>

class KiteHttpRunner {
public:
    KiteHttpRunner();
    ~KiteHttpRunner();
    KiteHttpRunner(const KiteHttpRunner&) = delete;
    KiteHttpRunner& operator=(const KiteHttpRunner&) = delete;

    int32_t initialize();
    void uninitialize();
    // The messages of the network module's sub-units 1 and 4.
    int32_t processMessage(uint32_t type, const std::string& payload);
};
