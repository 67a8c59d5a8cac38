// The registry condition (category 1): whether a key or a value exists, and
// how the data of a value compares with the policy's value. It only reads.
#pragma once

#include <string>

#include "libposture/Check.h"

class CheckRegistry : public Check {
public:
    CheckRegistry();
    ~CheckRegistry() override;

    int doCheck() override;

private:
    // Both are given the policy's path without its trailing backslashes.
    bool checkKey(const std::string& path);
    bool checkValueData(std::string path);
};
