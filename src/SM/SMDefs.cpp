#include "SM/SMDefs.h"

const char* smStateToString(uint32_t state)
{
    switch (state) {
#define SM_STATE_CASE(name, value) \
    case value:                    \
        return #name;
        SM_STATE_LIST(SM_STATE_CASE)
#undef SM_STATE_CASE
    default:
        return "UNDEFINED_STATE";
    }
}

const char* smEventToString(uint32_t event)
{
    switch (event) {
#define SM_EVENT_CASE(id, value, name) \
    case value:                        \
        return name;
        SM_EVENT_LIST(SM_EVENT_CASE)
#undef SM_EVENT_CASE
    default:
        return "Undefined Event";
    }
}
