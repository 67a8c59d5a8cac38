// The user's browser profile: the default profile folder and the manual proxy
// settings of its preferences file, for the transport's proxy detection.
//
// Profiles live in "~/.mozilla/firefox", where the browser's profiles.ini
// names the default one; without that list (or when it names no folder that
// exists) the default one is the first folder there, in the order the
// directory walk lists them, whose name ends in ".default".
#pragma once

#include <cstdint>

// 0 and the full path of the default profile folder in out; -1 when there is
// none or it does not fit in size bytes.
int ff_get_profile_path(char* out, uint32_t size);

// The manual proxy of plain (http) or secure (ssl) connections from the
// profile's "prefs.js": 0 when the host output holds a host afterwards. The
// host output is not cleared first (callers pass an empty one), and *port is
// changed only when a port from 1 to 65535 is read.
int ff_get_manual_http_proxy(char* host, uint32_t host_size, uint16_t* port);
int ff_get_manual_https_proxy(char* host, uint32_t host_size, uint16_t* port);
