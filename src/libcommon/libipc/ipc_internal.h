// Parts of the channel that tests and the fuzzer reach directly.
#pragma once

#include <cstddef>

#include "libcommon/libipc/ipc.h"
#include "platform/peer_identity.h"

// A channel over a bio without a socket: bytes come only through
// ipc_feed_for_testing. Freed with ipc_free.
ipc_channel* ipc_new_detached_for_testing(ipc_callback callback, void* argument);
// Appends the bytes to the channel's read buffer (-12 when they do not fit)
// and runs the frame cutter as a data event would. 0 otherwise.
int ipc_feed_for_testing(ipc_channel* channel, const void* data, size_t n);

// The channel's peer rule applied to an identity. `client` selects the
// client's reading: the peer socket may not be accepted yet (no inode), and
// then the listener's processes stand for it.
bool ipc_peer_admitted(const ipc_channel* channel, const plat::PeerIdentity& peer,
                       const plat::PeerIdentity* listener, bool client);
