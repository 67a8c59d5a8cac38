#include "messages/tav_msg_types.h"

namespace {

#define TAV_MSG_INFO(name, value) {value, #name},
constexpr TavMsgTypeInfo kCatalogue[] = {TAV_MSG_CATALOGUE(TAV_MSG_INFO)};
#undef TAV_MSG_INFO

}  // namespace

std::span<const TavMsgTypeInfo> msgTypeCatalogue() { return kCatalogue; }

int32_t msgDestModule(uint32_t type)
{
    const uint32_t code = type & 0x0F000000u;
    if (code < 0x01000000u || code > 0x0E000000u)
        return -1;
    return static_cast<int32_t>(code);
}

int32_t msgSrcModule(uint32_t type)
{
    const uint32_t code = type & 0x000F0000u;
    if (code < 0x00010000u || code > 0x000E0000u)
        return -1;
    return static_cast<int32_t>(code);
}

const char* msgTypeToString(uint32_t type)
{
    // A switch over the catalogue also makes the compiler reject a value
    // that appears twice.
    switch (type) {
#define TAV_MSG_CASE(name, value) \
    case value:                   \
        return #name;
        TAV_MSG_CATALOGUE(TAV_MSG_CASE)
#undef TAV_MSG_CASE
    default:
        return "Undefined message type";
    }
}
