// Run-time loading of dynamic libraries. A library named with a signer is
// opened once, its signature is checked on that open file, and the same open
// file is what the dynamic loader maps (through /proc/self/fd/N), so the file
// cannot be swapped between the check and the load.
#pragma once

// Library handles are the dynamic loader's handles; null means not loaded.
void* qx_dl_load(const char* path, const char* signer);
// For libraries whose dependencies lie in their own folder: those dependencies
// are loaded first from that folder (each checked with the same signer).
void* qx_dl_load_alt(const char* path, const char* signer);
void* qx_dl_load_no_signature(const char* path);
void* qx_dl_load_global();
void* qx_dl_getfunc(void* handle, const char* name);
// 0 when the loader released the library, 1 when it refused.
int qx_dl_free(void* handle);

// The process-wide holder of the system's C library ("kernel32.dll" of the
// platform): 0 or -1.
int load_system_lib();
void free_system_lib();

