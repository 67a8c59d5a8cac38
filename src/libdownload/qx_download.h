// File operations over the transport: whether a remote resource exists, its
// size, downloads into memory or into a local file (with a check of the
// response before anything is written), and unpacking of a downloaded gzip
// file. Each operation also exists as an _s twin on the process-wide
// transport handle. Results are 0 for success, -1 for failure.
#pragma once

#include <cstdint>

struct qx_transport_handle;

// The last response is a success with a positive Content-Length.
int verify_file_download(qx_transport_handle* h);
int verify_file_download_s();

// Writes the body of the request just made to the file, after the response
// check. With unpack 1, a compressed name is unpacked beside it and the
// download removed. A file that cannot be written fully is removed and -1
// returned.
int qx_download_file_post(qx_transport_handle* h, const char* path, int unpack);

// Sets the peer, allows 10 redirects, GETs the resource, then as above.
int qx_download_file(qx_transport_handle* h, const char* peer, const char* resource, const char* path, int unpack);
// The same on the shared handle; a compressed name is always unpacked.
int qx_download_file_s(const char* peer, const char* resource, const char* path);

// GETs the resource into the caller's buffer; -1 when it does not fit.
int qx_download_file_to_buffer(qx_transport_handle* h, const char* peer, const char* resource, char* buffer,
                               int32_t size);
int qx_download_file_to_buffer_s(const char* peer, const char* resource, char* buffer, int32_t size);

// 0 when a probe of the resource answers with a success status.
int qx_download_exists(qx_transport_handle* h, const char* peer, const char* resource);
int qx_download_exists_s(const char* peer, const char* resource);
// 0 when a probe answers 404; -1 for a success or any other answer.
int qx_download_notfound(qx_transport_handle* h, const char* peer, const char* resource);
int qx_download_notfound_s(const char* peer, const char* resource);
// The Content-Length of a probe's answer; -1 when it cannot be read.
int64_t qx_download_size(qx_transport_handle* h, const char* peer, const char* resource);
int64_t qx_download_size_s(const char* peer, const char* resource);

int qx_download_uriencode_s(char* out, const char* in, uint32_t size);

// 0 when the path holds ".gz" or ".zip" anywhere; -1 otherwise (also null).
int qx_download_is_compressed(const char* path);
// Unpacks a gzip file (data that is not gzip is copied as it is) into the
// output path, by default the input path less its last extension. At most
// 50,000,000 bytes are written; a failed unpacking leaves no output behind.
int qx_download_decompress(const char* input, const char* output);
