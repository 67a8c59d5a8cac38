// The posture usage record (kovaposture.cef), rebuilt at every posture report:
// written to the main file while the collector has taken it away, otherwise
// to its ".temp" twin.
#pragma once

#include "PhoneHome/Bencode.h"

class CPostureStats : public CBencodeDictionary {
public:
    CPostureStats() : CBencodeDictionary(true) {}

    // Sets the record's entries and writes it; the result of the write.
    int PopulatePhoneHomeData();
};
