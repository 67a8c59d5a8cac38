// Test helpers: every payload struct reachable by name, and hex conversion.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "messages/tav_payloads.h"

struct PayloadOps {
    std::string name;
    uint8_t tag;
    // Decode; on success also the text form and the bytes Encode gives back.
    int (*decode)(const std::string& payload, std::string& text, std::string& encoded);
};

// A decode failure returns the code of Decode at once and leaves text and encoded as the caller
// passed them, so they mean something only when the result is 0.
template <class T>
int decodeAs(const std::string& payload, std::string& text, std::string& encoded)
{
    T s;
    if (int rc = s.Decode(payload))
        return rc;
    s.ToText(text);
    // Encode starts on a string that already holds text, so an Encode that appended instead of
    // replacing would give bytes that differ from the payload.
    encoded = "left over from before";
    s.Encode(encoded);
    return 0;
}

inline const std::vector<PayloadOps>& payloadTable()
{
// The trailing comma makes each expansion one element of the initializer list; #T gives the lookup
// name exactly as the struct is spelled.
#define PAYLOAD_OPS(T) PayloadOps{#T, T::TAG, &decodeAs<T>},
    static const std::vector<PayloadOps> table{TAV_PAYLOAD_STRUCTS(PAYLOAD_OPS)};
#undef PAYLOAD_OPS
    return table;
}

inline const PayloadOps& payloadOps(std::string_view name)
{
    for (const auto& ops : payloadTable())
        if (ops.name == name)
            return ops;
    throw std::invalid_argument("no payload struct " + std::string(name));
}

inline std::string fromHex(std::string_view hex)
{
    if (hex.size() % 2)
        throw std::invalid_argument("odd hex length: " + std::string(hex));
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give a table index of 0 to 15: 0xa7
    // becomes digits[10] and digits[7], "a7".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

struct Golden {
    std::string name;
    std::string payload;
    std::string text;
};

// tests/messages/data/golden.txt: "<struct> <payload hex> <text form>".
inline std::vector<Golden> loadGolden()
{
    std::ifstream in(LUKOVA_TEST_DATA "/golden.txt");
    if (!in)
        throw std::runtime_error("cannot open golden.txt");
    std::vector<Golden> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first two spaces separate fields, so the text form may hold spaces itself. Two
        // spaces in a row give an empty payload.
        const size_t a = line.find(' ');
        const size_t b = line.find(' ', a + 1);
        out.push_back({line.substr(0, a), fromHex(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
    }
    return out;
}
