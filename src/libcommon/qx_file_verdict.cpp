#include "libcommon/qx_file_verdict.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace qx_verdict {
namespace {

constexpr uint32_t kDefaultLifetimeMs = 30000;
constexpr size_t kMaxVerdicts = 64;

struct Verdict {
    Subject subject;
    int64_t at_ms = 0;  // when it was reached, on the monotonic clock
};

struct Store {
    std::mutex mutex;
    std::vector<Verdict> verdicts;
};
Store& store()
{
    static Store* s = new Store;  // lives to the end of the process
    return *s;
}

std::atomic<uint32_t> g_lifetime_ms{kDefaultLifetimeMs};

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool same_file(const plat::sig::FileStamp& a, const plat::sig::FileStamp& b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

bool same_question(const Subject& a, const Subject& b)
{
    return same_file(a.file, b.file) && a.signer == b.signer && a.killdate == b.killdate;
}

}  // namespace

bool kept(const Subject& subject)
{
    const uint32_t lifetime = g_lifetime_ms.load(std::memory_order_relaxed);
    if (lifetime == 0 || subject.file.size < 0 || subject.sidecar.size < 0)
        return false;
    const int64_t now = now_ms();
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.verdicts.begin(); it != s.verdicts.end(); ++it) {
        if (!same_question(it->subject, subject))
            continue;
        if (now - it->at_ms >= static_cast<int64_t>(lifetime) || now < it->at_ms) {
            s.verdicts.erase(it);
            return false;
        }
        return it->subject.file == subject.file && it->subject.sidecar == subject.sidecar &&
               it->subject.trust == subject.trust;
    }
    return false;
}

bool settled(const Subject& subject)
{
    return subject.trust_settled && plat::sig::stamp_settled(subject.file) &&
           plat::sig::stamp_settled(subject.sidecar);
}

void keep(const Subject& subject)
{
    if (g_lifetime_ms.load(std::memory_order_relaxed) == 0 || subject.file.size < 0 || subject.sidecar.size < 0 ||
        !settled(subject))
        return;
    Verdict v{subject, now_ms()};
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Verdict& old : s.verdicts) {
        if (same_question(old.subject, subject)) {
            old = std::move(v);
            return;
        }
    }
    if (s.verdicts.size() >= kMaxVerdicts) {
        // The oldest goes.
        auto oldest = s.verdicts.begin();
        for (auto it = s.verdicts.begin(); it != s.verdicts.end(); ++it)
            if (it->at_ms < oldest->at_ms)
                oldest = it;
        s.verdicts.erase(oldest);
    }
    s.verdicts.push_back(std::move(v));
}

void forget(const plat::sig::FileStamp& file)
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::erase_if(s.verdicts, [&](const Verdict& v) { return same_file(v.subject.file, file); });
}

void set_lifetime_ms(uint32_t ms)
{
    g_lifetime_ms.store(ms, std::memory_order_relaxed);
    if (ms == 0) {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.verdicts.clear();
    }
}

}  // namespace qx_verdict
