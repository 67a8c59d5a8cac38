#include "libcommon/libbio/bio.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libcommon/qx_log.h"

namespace {

void deliver(bio* b, int event)
{
    // The owner may free the bio in its callback: nothing of it is read after.
    if (b->callback)
        b->callback(b->argument, event, b);
}

void store_error(bio* b, int code)
{
    b->error_word = code;
    if (b->event)
        event_set_error(b->event, static_cast<uint32_t>(code));
}

bool is_stream(const bio* b)
{
    return b->sock && b->sock->type == SOCKET_TYPE_STREAM;
}

// Reports code as BIO_EV_ERROR on the next loop turn (never from inside the
// caller's call). The first such failure wins.
void defer_error(bio* b, int code)
{
    if (!b->pending_error)
        b->pending_error = code;
    if (b->event)
        b->event->occurred |= ERROR1;
}

// A stream connection that is dead: no more waiting on it, and no second
// error report for the same death.
void mark_failed(bio* b)
{
    if (!is_stream(b) || (b->state != BIO_CONNECTED && b->state != BIO_CONNECTING))
        return;
    b->failed = 1;
    if (b->event) {
        event_clear_flag(b->event, EV_READ);
        event_clear_flag(b->event, EV_WRITE);
    }
}

void fail_now(bio* b, int code)
{
    store_error(b, code);
    mark_failed(b);
    if (b->state == BIO_CONNECTING)
        b->state = BIO_IDLE;
    deliver(b, BIO_EV_ERROR);
}

void bio_handle_cb(void* argument, int kind, loop_event* event);

int attach(bio* b)
{
    int rc = socket_set_nonblocking(b->sock);
    if (rc != SOCKET_OK)
        return rc;
    b->event = event_loop_add_event(&bio_handle_cb, b, socket_get_fd(b->sock));
    return b->event ? SOCKET_OK : SOCKET_ERR_NO_MEMORY;
}

// Bytes the kernel holds for us (for a datagram socket: the next datagram).
size_t kernel_pending(bio* b)
{
    int n = 0;
    if (ioctl(static_cast<int>(socket_get_fd(b->sock)), FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<size_t>(n);
}

void cb_handle_accept(bio* listener)
{
    bio* nb = bio_new(listener->callback, nullptr);
    if (!nb) {
        store_error(listener, SOCKET_ERR_NO_MEMORY);
        deliver(listener, BIO_EV_ERROR);
        return;
    }
    socket_startup();
    nb->started = 1;
    int rc = socket_accept(listener->sock, &nb->sock);
    if (rc == SOCKET_OK)
        rc = attach(nb);
    if (rc == SOCKET_OK) {
        nb->state = BIO_CONNECTED;
        event_set_flag(nb->event, EV_READ);
        event_set_active(nb->event, 0);
        qx_queue_push(listener->accepted, nb);
        if (!listener->accepted->last || listener->accepted->last->data != nb)
            rc = SOCKET_ERR_NO_MEMORY;
    }
    if (rc != SOCKET_OK) {
        bio_free(nb);
        // A connection that went away before we took it is nothing to report.
        if (rc == SOCKET_ERR_AGAIN)
            return;
        store_error(listener, rc);
        deliver(listener, BIO_EV_ERROR);
        return;
    }
    deliver(listener, BIO_EV_ACCEPTED);
}

void cb_handle_connect(bio* b)
{
    const int rc = socket_get_error(b->sock);
    if (rc == SOCKET_ERR_AGAIN)
        return;
    if (rc != SOCKET_OK) {
        fail_now(b, rc);
        return;
    }
    b->state = BIO_CONNECTED;
    // Bytes written while connecting still wait for writability.
    if (b->wbuf.length == 0)
        event_clear_flag(b->event, EV_WRITE);
    event_set_flag(b->event, EV_READ);
    deliver(b, BIO_EV_CONNECTED);
}

void cb_handle_data_read(bio* b)
{
    const bool stream = is_stream(b);
    size_t readNow = 0;
    size_t waiting = 0;  // what the kernel held after a read that filled the room
    int err = SOCKET_OK;
    for (bool first = true;; first = false) {
        size_t want;
        if (!stream)
            want = kernel_pending(b);  // a datagram must fit whole
        else if (first)
            want = 0;  // the least room; a read that fills it asks for more
        else  // what waits, at least double, as far as the limit allows
            want = std::min(std::max(waiting, b->rbuf.length), BIO_BUF_MAX - b->rbuf.length);
        if (bio_buf_reserve(&b->rbuf, want) != SOCKET_OK) {
            // A full buffer hands over what it holds; the rest stays in the
            // kernel until the owner has taken some. Only a buffer that
            // stays full is an error.
            if (readNow == 0)
                err = SOCKET_ERR_NO_MEMORY;
            break;
        }
        unsigned char* tail = b->rbuf.data + b->rbuf.head + b->rbuf.length;
        const size_t room = b->rbuf.capacity - b->rbuf.head - b->rbuf.length;
        const int r = socket_recv(b->sock, tail, room);
        if (r >= 0) {
            b->rbuf.length += static_cast<size_t>(r);
            readNow += static_cast<size_t>(r);
            if (!stream || static_cast<size_t>(r) < room)
                break;
            // The read filled the room: grow only when more is waiting (a
            // close that follows shows up on the loop's next turn).
            waiting = kernel_pending(b);
            if (waiting == 0)
                break;
            continue;
        }
        if (r != SOCKET_ERR_AGAIN)
            err = r;
        break;
    }
    if (err != SOCKET_OK) {
        if (readNow > 0) {
            // What came before the error is delivered first; the error follows.
            defer_error(b, err);
            deliver(b, BIO_EV_DATA);
        } else {
            fail_now(b, err);
        }
        return;
    }
    if (b->rbuf.length > 0)
        deliver(b, BIO_EV_DATA);
}

void cb_handle_data_write(bio* b)
{
    if (b->wbuf.length == 0) {
        event_clear_flag(b->event, EV_WRITE);
        return;
    }
    const int r = socket_send(b->sock, b->wbuf.data + b->wbuf.head, b->wbuf.length);
    if (r >= 0) {
        bio_buf_consume(&b->wbuf, static_cast<size_t>(r));
        if (b->wbuf.length == 0)
            event_clear_flag(b->event, EV_WRITE);
        return;
    }
    if (r == SOCKET_ERR_AGAIN)
        return;
    QX_LOG(QX_LOG_ERROR, "cb_handle_data_write", "socket_send error %d", r);
    fail_now(b, r);
}

void cb_handle_read(bio* b)
{
    if (b->state == BIO_LISTENING)
        cb_handle_accept(b);
    else if (b->state == BIO_CONNECTED)
        cb_handle_data_read(b);
    else
        QX_LOG(QX_LOG_WARN, "cb_handle_read", "Unexpected bio state %d", b->state);
}

void cb_handle_write(bio* b)
{
    if (b->state == BIO_CONNECTING)
        cb_handle_connect(b);
    else if (b->state == BIO_CONNECTED)
        cb_handle_data_write(b);
    else
        QX_LOG(QX_LOG_WARN, "cb_handle_write", "Unexpected state %d", b->state);
}

// The error word that comes with the loop's ERROR1 is a system error number
// (or 0 for a plain close); the owner always sees a socket_errcode.
int loop_error_code(bio* b, loop_event* event)
{
    const int32_t raw = static_cast<int32_t>(event->error);
    if (raw < 0)
        return raw;
    if (raw > 0) {
        const int code = socket_errno_to_code(raw);
        return code != SOCKET_OK ? code : SOCKET_ERR_GENERIC;
    }
    return is_stream(b) && (b->state == BIO_CONNECTED || b->state == BIO_CONNECTING)
               ? SOCKET_ERR_ABORTED
               : SOCKET_ERR_GENERIC;
}

void report_error(bio* b, loop_event* event)
{
    if (b->failed) {
        b->pending_error = 0;
        return;
    }
    const int code = b->pending_error ? b->pending_error : loop_error_code(b, event);
    b->pending_error = 0;
    fail_now(b, code);
}

void bio_handle_cb(void* argument, int kind, loop_event* event)
{
    auto* b = static_cast<bio*>(argument);
    if (!b)
        return;
    switch (kind) {
    case EV_READ:
        cb_handle_read(b);
        break;
    case EV_WRITE:
        cb_handle_write(b);
        break;
    case EV_ERROR1:
        report_error(b, event);
        break;
    case EV_TIMER:
        deliver(b, BIO_EV_TIMER);
        // The loop clears every flag once a timer callback returns, so a
        // failure the owner ran into during it would never come back: report
        // it now that the owner's callback is over. The record outlives the
        // callback, and while it is not deleted the bio is still there.
        if (!event->deleted && b->pending_error)
            report_error(b, event);
        break;
    default:
        QX_LOG(QX_LOG_WARN, "bio_handle_cb", "Unexpected event %d", kind);
        break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers

int bio_buf_reserve(bio_buf* buf, size_t n)
{
    if (!buf)
        return SOCKET_ERR_INVALID_PARAM;
    const size_t want = std::max(n, BIO_BUF_MIN_ROOM);
    if (!buf->data) {
        if (want > BIO_BUF_MAX)
            return SOCKET_ERR_NO_MEMORY;
        const size_t cap = std::min(want + want / 2, BIO_BUF_MAX);
        auto* data = static_cast<unsigned char*>(malloc(cap));
        if (!data)
            return SOCKET_ERR_NO_MEMORY;
        *buf = bio_buf{data, cap, 0, 0};
        return SOCKET_OK;
    }
    if (buf->capacity - buf->head - buf->length >= want)
        return SOCKET_OK;
    if (buf->head > 0) {
        memmove(buf->data, buf->data + buf->head, buf->length);
        buf->head = 0;
        if (buf->capacity - buf->length >= want)
            return SOCKET_OK;
    }
    if (want > BIO_BUF_MAX - buf->length)
        return SOCKET_ERR_NO_MEMORY;
    // Grows by the wanted room, but never beyond the limit when the bytes fit.
    const size_t cap = std::min(buf->capacity + want, BIO_BUF_MAX);
    auto* data = static_cast<unsigned char*>(realloc(buf->data, cap));
    if (!data)
        return SOCKET_ERR_NO_MEMORY;
    buf->data = data;
    buf->capacity = cap;
    return SOCKET_OK;
}

int bio_buf_append(bio_buf* buf, const void* data, size_t n)
{
    if (!buf || (!data && n > 0))
        return SOCKET_ERR_INVALID_PARAM;
    if (n == 0)
        return SOCKET_OK;
    const int rc = bio_buf_reserve(buf, n);
    if (rc != SOCKET_OK)
        return rc;
    memcpy(buf->data + buf->head + buf->length, data, n);
    buf->length += n;
    return SOCKET_OK;
}

void bio_buf_consume(bio_buf* buf, size_t n)
{
    if (!buf)
        return;
    n = std::min(n, buf->length);
    buf->head += n;
    buf->length -= n;
    if (buf->length == 0)
        buf->head = 0;
}

void bio_buf_free(bio_buf* buf)
{
    if (!buf)
        return;
    free(buf->data);
    *buf = bio_buf{};
}

// ---------------------------------------------------------------------------
// The bio

bio* bio_new(bio_callback callback, void* argument)
{
    auto* b = static_cast<bio*>(calloc(1, sizeof(bio)));
    if (!b)
        return nullptr;
    b->callback = callback;
    b->argument = argument;
    return b;
}

int bio_open(bio* b, int mode, int family, int type, const char* host, const char* port)
{
    if (!b)
        return SOCKET_ERR_INVALID_PARAM;
    if (!host || !port)
        return SOCKET_ERR_INVALID_ADDRESS;
    if (b->sock || b->event)
        return SOCKET_ERR_INVALID_PARAM;
    b->failed = 0;
    b->pending_error = 0;
    socket_startup();
    b->started = 1;
    int rc = socket_create(family, type, &b->sock);
    if (rc == SOCKET_OK)
        rc = attach(b);
    if (rc != SOCKET_OK)
        goto fail;

    if (mode == BIO_MODE_SERVER) {
        rc = socket_set_reuseaddr(b->sock);
        if (rc == SOCKET_OK)
            rc = socket_bind(b->sock, family, host, port);
        if (rc == SOCKET_OK && type == SOCKET_TYPE_STREAM) {
            rc = socket_listen(b->sock, 5);
            if (rc == SOCKET_OK && !(b->accepted = qx_queue_new()))
                rc = SOCKET_ERR_NO_MEMORY;
            b->state = BIO_LISTENING;
        } else if (rc == SOCKET_OK) {
            b->state = BIO_CONNECTED;
        }
        if (rc != SOCKET_OK)
            goto fail;
        event_set_flag(b->event, EV_READ);
        return SOCKET_OK;
    }
    if (mode == BIO_MODE_CLIENT) {
        rc = socket_connect(b->sock, family, host, port);
        if (rc == SOCKET_OK) {
            event_set_flag(b->event, EV_READ);
            b->state = BIO_CONNECTED;
            deliver(b, BIO_EV_CONNECTED);
            return SOCKET_OK;
        }
        if (rc == SOCKET_ERR_AGAIN) {
            event_set_flag(b->event, EV_WRITE);
            b->state = BIO_CONNECTING;
            return SOCKET_OK;
        }
        goto fail;
    }
    return SOCKET_OK;

fail:
    bio_close(b);
    return rc;
}

bio* bio_accept(bio* listener, bio_callback callback, void* argument)
{
    if (!listener || !listener->accepted)
        return nullptr;
    auto* nb = static_cast<bio*>(qx_queue_pop(listener->accepted));
    if (!nb)
        return nullptr;
    nb->callback = callback;
    nb->argument = argument;
    bio_set_active(nb, 1);
    return nb;
}

int bio_read(bio* b, void* out, int n, int consume)
{
    if (!b || !out || n < 1)
        return SOCKET_ERR_INVALID_PARAM;
    const size_t count = std::min(static_cast<size_t>(n), b->rbuf.length);
    if (count > 0)
        memcpy(out, b->rbuf.data + b->rbuf.head, count);
    if (consume)
        bio_buf_consume(&b->rbuf, count);
    return static_cast<int>(count);
}

int bio_write(bio* b, const void* data, size_t n)
{
    if (!b || !data || n == 0 || !b->sock)
        return SOCKET_ERR_INVALID_PARAM;
    // A dead connection takes nothing more: queued bytes would only wake the
    // loop for a socket that can never send them.
    if (b->failed)
        return b->error_word < 0 ? b->error_word : SOCKET_ERR_ABORTED;
    size_t sent = 0;
    // While the connect is under way the bytes wait: the kernel may have the
    // connection already, but the owner (who may still refuse the peer) has
    // not been told.
    if (b->wbuf.length == 0 && b->state != BIO_CONNECTING) {
        const int r = socket_send(b->sock, data, n);
        if (r >= 0 && static_cast<size_t>(r) == n)
            return SOCKET_OK;
        if (r >= 0) {
            sent = static_cast<size_t>(r);
        } else if (r != SOCKET_ERR_AGAIN) {
            store_error(b, r);
            defer_error(b, r);
            return r;
        }
    }
    if (bio_buf_append(&b->wbuf, static_cast<const unsigned char*>(data) + sent, n - sent) != SOCKET_OK) {
        store_error(b, SOCKET_ERR_NO_MEMORY);
        defer_error(b, SOCKET_ERR_NO_MEMORY);
        return SOCKET_ERR_NO_MEMORY;
    }
    event_set_flag(b->event, EV_WRITE);
    return SOCKET_OK;
}

size_t bio_pending(bio* b)
{
    return b ? b->rbuf.length : 0;
}

int bio_get_error(bio* b)
{
    return b ? b->error_word : -8;
}

void bio_set_error(bio* b, int code)
{
    if (b)
        store_error(b, code);
}

void bio_set_interval(bio* b, int64_t interval)
{
    if (b)
        event_set_interval(b->event, interval);
}

void bio_set_active(bio* b, int on)
{
    if (b)
        event_set_active(b->event, on);
}

int64_t bio_get_fd(bio* b)
{
    return b ? socket_get_fd(b->sock) : -1;
}

void bio_refuse(bio* b, int code)
{
    if (!b)
        return;
    if (b->sock)
        shutdown(static_cast<int>(socket_get_fd(b->sock)), SHUT_RDWR);
    if (b->event) {
        event_clear_flag(b->event, EV_READ);
        event_clear_flag(b->event, EV_WRITE);
    }
    bio_buf_free(&b->wbuf);
    store_error(b, code);
    defer_error(b, code);
}

void bio_close(bio* b)
{
    if (!b)
        return;
    // Each resource is forgotten as it is released, so a second close finds
    // nothing left to release.
    if (b->event) {
        event_delete(b->event);
        b->event = nullptr;
    }
    if (b->sock) {
        socket_close(b->sock);
        b->sock = nullptr;
    }
    if (b->started) {
        socket_cleanup();
        b->started = 0;
    }
    bio_buf_free(&b->rbuf);
    bio_buf_free(&b->wbuf);
    if (b->accepted) {
        // Connections nobody took yet are ours to close.
        while (auto* nb = static_cast<bio*>(qx_queue_pop(b->accepted)))
            bio_free(nb);
        qx_queue_free(b->accepted);
        b->accepted = nullptr;
    }
    b->pending_error = 0;
    b->state = BIO_IDLE;
}

void bio_free(bio* b)
{
    if (!b)
        return;
    bio_close(b);
    free(b);
}
