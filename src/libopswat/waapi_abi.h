// The exports of the newer SDK generation's library, libwaapi.dll: JSON text
// in and out, as zero-terminated UTF-16. Every answer the two calls hand out
// is given back with wa_api_free (also a null one).
#pragma once

#include <cstdint>

extern "C" {
typedef int32_t (*wa_api_setup_fn)(const char16_t* json_in, char16_t** json_out);
typedef int32_t (*wa_api_invoke_fn)(const char16_t* json_in, char16_t** json_out);
typedef int32_t (*wa_api_free_fn)(char16_t* json_out);
typedef int32_t (*wa_api_teardown_fn)();
}
