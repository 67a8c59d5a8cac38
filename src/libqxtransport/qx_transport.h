// The HTTP client interface of the procedural layer: plain functions over an
// opaque transport handle.
#pragma once

#include <cstddef>

// Copies at most size - 1 bytes of src and always terminates dst when size is
// above 0. Returns the length of src bounded by size; 0 for a null src (which
// copies nothing). A null dst or size 0 copies nothing.
size_t qx_transport_strlcpy(char* dst, const char* src, size_t size);
