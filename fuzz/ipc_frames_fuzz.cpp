// The frame cutter of the IPC channel over arbitrary byte streams arriving in
// arbitrary pieces. Input: a sequence of pieces, each a size byte (below 128:
// that many bytes; otherwise 512 bytes per step above 127) and the bytes.
//
// Whatever the pieces, the channel must hand over exactly the frames that a
// plain reading of the whole stream finds, each with its zero byte behind,
// and report a bad length word exactly once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/libipc/ipc.h"
#include "libcommon/libipc/ipc_internal.h"

namespace {

struct State {
    std::vector<std::string> frames;
    int errors = 0;
    int eventsAfterError = 0;
};

void take_all(ipc_channel* ch, State* s)
{
    for (;;) {
        ipc_frame* f = nullptr;
        if (ipc_recv(ch, &f) != 0)
            abort();
        if (!f)
            return;
        const char* bytes = reinterpret_cast<const char*>(f);
        if (f->length < IPC_FRAME_HEADER || f->length > IPC_MAX_FRAME || bytes[f->length] != 0)
            abort();
        s->frames.emplace_back(bytes, f->length);
        free(f);
    }
}

void owner(void* argument, int event, ipc_channel* ch)
{
    auto* s = static_cast<State*>(argument);
    if (s->errors)
        ++s->eventsAfterError;
    if (event == IPC_EV_DATA)
        take_all(ch, s);
    else if (event == IPC_EV_ERROR)
        ++s->errors;
    else
        abort();
}

// The frames of the whole stream, and whether a bad length word is reached.
void reference(const std::string& stream, std::vector<std::string>& frames, bool& bad)
{
    size_t pos = 0;
    bad = false;
    while (stream.size() - pos >= 5) {
        uint32_t len;
        memcpy(&len, stream.data() + pos, 4);
        if (len < IPC_FRAME_HEADER || len > IPC_MAX_FRAME) {
            bad = true;
            return;
        }
        if (len > stream.size() - pos)
            return;
        frames.push_back(stream.substr(pos, len));
        pos += len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    State s;
    ipc_channel* ch = ipc_new_detached_for_testing(&owner, &s);
    if (!ch)
        return 0;
    std::string stream;
    size_t pos = 0;
    while (pos < size && !s.errors) {
        const uint8_t code = data[pos++];
        size_t n = code < 128 ? code : static_cast<size_t>(code - 127) * 512;
        if (n > size - pos)
            n = size - pos;
        if (ipc_feed_for_testing(ch, data + pos, n) != 0)
            break;  // more than a buffer holds: the connection would have failed
        stream.append(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    take_all(ch, &s);
    ipc_free(ch);

    std::vector<std::string> expected;
    bool bad = false;
    reference(stream, expected, bad);
    if (s.frames != expected || s.errors != (bad ? 1 : 0) || s.eventsAfterError != 0)
        abort();
    return 0;
}
