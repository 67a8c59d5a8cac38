// Certificate property records: a fixed table of named, multi-valued
// properties (subject and issuer name parts, serial number, validity,
// fingerprints, the store a certificate came from) and the record that holds
// their values for one certificate.
#pragma once

#include <cstdint>

struct qx_list;

#define CERT_PROPS_COUNT 56

// One row of the property table: key, up to three aliases (null where a row
// has fewer), display name and object identifier (empty when the property is
// not a name attribute).
struct cert_prop_def {
    const char* key;
    const char* aliases[3];
    const char* display;
    const char* oid;
};

extern const cert_prop_def cert_prop_table[CERT_PROPS_COUNT];

// Some slots by index.
enum : int {
    CERT_PROP_SUBJECT_FULLDN = 0,
    CERT_PROP_SUBJECT_CN = 12,
    CERT_PROP_SUBJECT_STORE = 21,
    CERT_PROP_ISSUER_FULLDN = 29,
    CERT_PROP_ISSUER_CN = 31,
};

struct cert_prop_slot {
    uint32_t count;
    char** values;  // `count` owned texts
};

// One slot per table row, in table order.
struct cert_props {
    cert_prop_slot slots[CERT_PROPS_COUNT];
};

// A (key, value) pair of cert_props_to_pairs; both texts are owned by the pair.
struct cert_pair {
    char* key;
    char* value;
};

// A zeroed record, or null when memory fails.
cert_props* cert_props_new();
// Frees the record with every text (null is harmless).
void cert_props_free(cert_props* props);

// The slot of a key: the key is cut at its first "="; then the first row
// whose key or alias equals it without regard to case; "subject_OID.<oid>"
// and "issuer_OID.<oid>" select the first subject or issuer row with that
// identifier. -1 when nothing matches.
int cert_props_find(const char* key);

// Appends a copy of the value to the key's slot; -1 for an unknown key, a
// null argument or no memory.
int cert_props_add(cert_props* props, const char* key, const char* value);
// The same with every double quote of the value replaced by a single quote.
int cert_props_add_text(cert_props* props, const char* key, const char* value);

// Stores a distinguished name of a certificate under `side` ("subject" or
// "issuer"): the whole text as <side>_fulldn, then every comma-separated part
// (commas inside double quotes do not split; with `escapes`, a character of
// it takes the next one as it is) in the slot its attribute name selects,
// with one pair of surrounding quotes removed from the value. Parts without
// "=" or without a value are dropped. -1 for a null argument or no memory.
int cert_props_add_dn(cert_props* props, const char* side, const char* dn, const char* escapes);

// 1 when the key's slot holds exactly that value, else 0.
int cert_props_has_value(const cert_props* props, const char* key, const char* value);
// The same for the first subject (issuer) row whose identifier begins the
// text ("2.5.4.3" or "2.5.4.3=..."; the identifier must be followed by the
// end of the text or by a character that is neither a digit nor a dot).
int cert_props_has_subject_value(const cert_props* props, const char* oid_text, const char* value);
int cert_props_has_issuer_value(const cert_props* props, const char* oid_text, const char* value);

// A list of cert_pair, one per value in table order. Of a slot's n values the
// first n - 1 get the key with "_%d" appended, counting down from n - 1, and
// the last the bare key. Null for a null record or no memory (an empty
// record gives an empty list). Free with qx_list_free(list, cert_pair_free).
qx_list* cert_props_to_pairs(const cert_props* props);
// The same pairs with the bare key everywhere.
qx_list* cert_props_to_plain_pairs(const cert_props* props);
void cert_pair_free(void* pair);

// " <display name>(<identifier>) : <value>\n" on standard output for every value.
void cert_props_print(const cert_props* props);

// The first Subject Common Name, or null.
const char* cert_props_subject_cn(const cert_props* props);

// Tests of a verification result word: 0 when it is -1 or has bit 0x04 or
// 0x80 set, else -1; and 0 when bit 0x08 is set, else -1.
int cert_result_test_a(int32_t word);
int cert_result_test_b(int32_t word);
