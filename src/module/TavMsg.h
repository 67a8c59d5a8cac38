// The message that crosses every module boundary: a 32-bit type (layout and
// catalogue in messages/tav_msg_types.h) and its payload, usually a payload
// struct encoded by the codec; a few types carry plain text or nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

struct TavMsg {
    uint32_t type = 0;
    std::string payload;

    TavMsg() = default;
    TavMsg(uint32_t msgType, std::string msgPayload) : type(msgType), payload(std::move(msgPayload)) {}
};
