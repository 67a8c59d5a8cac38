// The exports of the older SDK generation's library, OESISCore.dll, and the
// property objects its calls take and fill. A property holds values by
// UTF-16 key (numbers, texts and times; the empty key is the property's own
// unnamed value) and a list of entries, each itself a property. Every call
// answers 0 or more on success and a negative SDK result on failure.
#pragma once

#include <cstdint>

extern "C" {

struct OesisProperty;

// Calendar fields of a time, as the SDK reports them (month 1 to 12).
struct OesisTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
};

struct OesisPropertyOps {
    int32_t (*Clear)(OesisProperty* self);
    int32_t (*SetNumber)(OesisProperty* self, const char16_t* key, int64_t value);
    int32_t (*SetText)(OesisProperty* self, const char16_t* key, const char16_t* value);
    int32_t (*GetNumber)(const OesisProperty* self, const char16_t* key, int64_t* value);
    // *value is a copy that the caller gives back with OESIS_FreeTypeChar.
    int32_t (*GetText)(const OesisProperty* self, const char16_t* key, char16_t** value);
    int32_t (*GetTime)(const OesisProperty* self, const char16_t* key, OesisTime* value);
    int32_t (*GetEntryCount)(const OesisProperty* self, int32_t* count);
    // *entry is a new property holding a copy of the entry (freed with
    // OESIS_FreeTypeProperty).
    int32_t (*GetEntry)(const OesisProperty* self, int32_t index, OesisProperty** entry);
    // Appends a copy of the entry.
    int32_t (*AppendEntry)(OesisProperty* self, const OesisProperty* entry);
};

struct OesisProperty {
    const OesisPropertyOps* ops;
};

typedef int32_t (*OESIS_Init_fn)();
typedef int32_t (*OESIS_Deinit_fn)();
// product id, interface, method, product version, input, output, reserved (0)
typedef int32_t (*OESIS_NoStlInvokeMethod_fn)(int32_t productId, int32_t interfaceId, int32_t methodId,
                                              const char16_t* productVersion, OesisProperty* in, OesisProperty* out,
                                              int32_t reserved);
// *description is given back with OESIS_FreeTypeChar.
typedef int32_t (*OESIS_NoStlGetErrorDescription_fn)(int32_t result, char16_t** description);
typedef int32_t (*OESIS_CreateTypeProperty_fn)(OesisProperty** property);
typedef int32_t (*OESIS_FreeTypeProperty_fn)(OesisProperty* property);
typedef int32_t (*OESIS_CreateTypeTime_fn)(OesisTime** time);
typedef int32_t (*OESIS_FreeTypeTime_fn)(OesisTime* time);
typedef int32_t (*OESIS_FreeTypeChar_fn)(char16_t* text);
}
