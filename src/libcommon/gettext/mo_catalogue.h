// A GNU gettext message catalogue (a .mo file) read from its bytes: its
// tables checked and its strings indexed in place, so that every text handed
// out lies, NUL-terminated, inside the catalogue's own copy of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MoCatalogue {
    std::string data;  // the file's bytes
    uint32_t magic = 0;
    uint32_t revision = 0;
    uint32_t count = 0;
    std::vector<const char*> ids;           // NUL-terminated, sorted byte-wise
    std::vector<const char*> translations;  // NUL-terminated
    std::string charset;                    // of the header entry, when it names one
};

// Checks the tables of c.data and builds the string arrays; false refuses the
// file (the arrays are then not to be used).
bool mo_parse(MoCatalogue& c);

// The translation of the id, or null when the catalogue (which may be null)
// has none.
const char* mo_lookup(const MoCatalogue* c, const char* id);
