// The buffered socket: one non-blocking socket on the event loop, a read
// buffer, a write buffer, an accept queue, and one callback that tells the
// owner what happened. Loop thread only.
//
// Rules the owner can rely on:
//  - bio_close is idempotent: it forgets the socket and the loop record the
//    moment it releases them, so a second close (or bio_free after
//    bio_close) never touches a descriptor number that was reused meanwhile.
//  - No call the owner makes ever calls the owner back, except bio_open for a
//    connect that completes at once (event BIO_EV_CONNECTED). A failed send
//    is returned by bio_write and also reported as BIO_EV_ERROR on the next
//    loop turn, so an owner that frees the bio on that event never does so
//    under its own caller.
//  - The bio is never touched after it has called its owner, so the owner
//    may free it inside the callback.
//  - Bytes written while a connect is under way go out only after the owner
//    has had BIO_EV_CONNECTED (and has had the chance to refuse the peer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/libsocket/qx_socket.h"
#include "libcommon/qx_list.h"

enum bio_state {
    BIO_IDLE = 0,
    BIO_CONNECTING = 1,
    BIO_LISTENING = 2,
    BIO_CONNECTED = 3,  // also an open datagram socket
};

enum bio_event {
    BIO_EV_DATA = 1,       // data arrived in the read buffer
    BIO_EV_CONNECTED = 2,
    BIO_EV_ERROR = 3,      // error or closed; the code is in the error word
    BIO_EV_TIMER = 4,      // the interval of the bio's loop event elapsed
    BIO_EV_ACCEPTED = 6,   // a connection waits in the accept queue
};

enum bio_mode {
    BIO_MODE_SERVER = 0,
    BIO_MODE_CLIENT = 1,
};

// No buffer ever holds more than this.
inline constexpr size_t BIO_BUF_MAX = 5u * 1024 * 1024;
// The least free room a reservation asks for.
inline constexpr size_t BIO_BUF_MIN_ROOM = 2048;

// The live bytes are data[head, head + length); consuming moves head, so
// taking many small frames out of one big read moves no memory.
struct bio_buf {
    unsigned char* data;
    size_t capacity;
    size_t length;
    size_t head;
};

struct bio;
using bio_callback = void (*)(void* argument, int event, bio* b);

struct bio {
    loop_event* event;
    socket_handle* sock;
    bio_buf rbuf;
    bio_buf wbuf;
    int state;
    qx_queue* accepted;  // listening bios only
    bio_callback callback;
    void* argument;

    // Our own bookkeeping.
    int started;         // a socket_startup of ours is outstanding
    int pending_error;   // a failure to report as BIO_EV_ERROR on the next turn
    int failed;          // BIO_EV_ERROR for a dead connection was delivered
    int32_t error_word;  // the last error word, kept also while there is no loop record
};

bio* bio_new(bio_callback callback, void* argument);
// Mode 0 opens a server (stream: listening with a backlog of 5; datagram:
// bound and connected), mode 1 a client. Null bio -3; null host or port -2;
// a bio that is open already -3.
int bio_open(bio* b, int mode, int family, int type, const char* host, const char* port);
// The oldest accepted bio, given the callback and argument and switched on;
// null when none waits.
bio* bio_accept(bio* listener, bio_callback callback, void* argument);
// Copies min(n, buffered) bytes and returns the count; consume removes them.
int bio_read(bio* b, void* out, int n, int consume);
// Sends at once or keeps the rest for the loop to send, in order; 0 then.
// -3 for bad arguments; a connection that has failed takes nothing more and
// gives its error code.
int bio_write(bio* b, const void* data, size_t n);
size_t bio_pending(bio* b);
// The error word of the loop record; -8 for a null bio.
int bio_get_error(bio* b);
void bio_set_error(bio* b, int code);
void bio_set_interval(bio* b, int64_t interval);
void bio_set_active(bio* b, int on);
int64_t bio_get_fd(bio* b);
void bio_close(bio* b);
void bio_free(bio* b);

// Stops all traffic on the bio (the connection is shut down, nothing more is
// read or sent) and reports code as BIO_EV_ERROR on the next loop turn.
void bio_refuse(bio* b, int code);

// Makes room for at least max(n, BIO_BUF_MIN_ROOM) more bytes. A buffer that
// does not exist yet gets 1.5 times that; one that lacks the room grows by
// it. Never beyond BIO_BUF_MAX: -12 when the bytes would not fit, or when
// memory runs out.
int bio_buf_reserve(bio_buf* buf, size_t n);
int bio_buf_append(bio_buf* buf, const void* data, size_t n);
void bio_buf_consume(bio_buf* buf, size_t n);
void bio_buf_free(bio_buf* buf);
