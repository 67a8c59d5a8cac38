// Verdicts of accepted signature checks, kept for a short time so that a file
// loaded again and again (the crypto library is bound for every one-shot) is
// not checked afresh each time. A verdict holds for the file exactly as it
// was checked: the same file (device, inode), size and modification and
// change times, the same sidecar signature in the same state, the same trust
// folder state, signer and kill date, and only while it is young. Anything
// else, or a verdict that has expired, means a full check.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sig.h"

namespace qx_verdict {

// What a check was made of.
struct Subject {
    plat::sig::FileStamp file;
    plat::sig::FileStamp sidecar;
    std::string trust;
    bool trust_settled = false;  // see plat::sig::trust_state
    std::string signer;
    uint64_t killdate = 0;
};

// Whether an accepted verdict about exactly this subject is kept.
bool kept(const Subject& subject);
// Whether every part of the subject was last changed long enough ago that a
// change made from now on shows in its stamps. A check may keep its verdict
// only when this held as it began: a change made during the check in the
// same clock tick as the one before could leave the stamps as they were.
bool settled(const Subject& subject);
// Keeps the acceptance of `subject`, unless any part of it is too freshly
// changed for its times to show the next change.
void keep(const Subject& subject);
// Forgets every verdict about the file (a refusal replaces them).
void forget(const plat::sig::FileStamp& file);

// How long a verdict is kept, in milliseconds; 0 keeps none.
void set_lifetime_ms(uint32_t ms);

}  // namespace qx_verdict
