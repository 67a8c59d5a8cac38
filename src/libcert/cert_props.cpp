// The certificate property table and records.
#include "libcert/cert_props.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"

const cert_prop_def cert_prop_table[CERT_PROPS_COUNT] = {
    {"subject_fulldn", {}, "subject fulldn", ""},
    {"subject_description", {}, "Subject Description", "2.5.4.13"},
    {"issuer_description", {}, "Issuer Description", "2.5.4.13"},
    {"subject_postalcode", {}, "Subject Postal Code", "2.5.4.17"},
    {"issuer_postalcode", {}, "Issuer Postal Code", "2.5.4.17"},
    {"subject_businesscategory", {}, "Subject Business Category", "2.5.4.15"},
    {"issuer_businesscategory", {}, "Issuer Business Category", "2.5.4.15"},
    {"subject_owner", {}, "Subject Owner", "2.5.4.32"},
    {"issuer_owner", {}, "Issuer Owner", "2.5.4.32"},
    {"subject_roleoccupant", {}, "Subject Role Occupant", "2.5.4.33"},
    {"issuer_roleoccupant", {}, "Issuer Role Occupant", "2.5.4.33"},
    {"subject_name", {}, "Subject Name", "2.5.4.41"},
    {"subject_cn", {"subject_commonname"}, "Subject Common Name", "2.5.4.3"},
    {"subject_t", {"subject_title"}, "Subject Title", "2.5.4.12"},
    {"subject_sn", {"subject_surname"}, "Subject Surname", "2.5.4.4"},
    {"subject_g", {"subject_givenname"}, "Subject Given Name", "2.5.4.42"},
    {"subject_i", {"subject_initials"}, "Subject Initials", "2.5.4.43"},
    {"subject_serialnumber", {"subject_serialNumber"}, "Subject Serial Number", "2.5.4.5"},
    {"subject_e", {"subject_email"}, "Subject Email", "1.2.840.113549.1.9.1"},
    {"subject_ou",
     {"subject_orgunit", "subject_organizationUnit", "subject_OrganizationalUnit"},
     "Subject Organizational Unit",
     "2.5.4.11"},
    {"subject_street", {"subject_streetaddress"}, "Subject Street Address", "2.5.4.9"},
    {"subject_store", {}, "Subject Store Type", ""},
    {"subject_o", {"subject_organization", "subject_org"}, "Subject Organization", "2.5.4.10"},
    {"subject_l", {"subject_locality"}, "Subject Locality", "2.5.4.7"},
    {"subject_st", {"subject_s", "subject_state"}, "Subject State", "2.5.4.8"},
    {"subject_c", {"subject_country"}, "Subject Country", "2.5.4.6"},
    {"subject_dc", {"subject_domaincomponent"}, "Subject Domain Component", "0.9.2342.19200300.100.1.25"},
    {"subject_generationqualifier", {}, "Subject Generation Qualifier", "2.5.4.44"},
    {"subject_dnqualifier", {}, "Subject DN Qualifier", "2.5.4.46"},
    {"issuer_fulldn", {}, "issuer fulldn", ""},
    {"issuer_name", {}, "Issuer Name", "2.5.4.41"},
    {"issuer_cn", {"issuer_commonname"}, "Issuer Common Name", "2.5.4.3"},
    {"issuer_t", {"issuer_title"}, "Issuer Title", "2.5.4.12"},
    {"issuer_sn", {"issuer_surname"}, "Issuer Surname", "2.5.4.4"},
    {"issuer_g", {"issuer_givenname"}, "Issuer Given Name", "2.5.4.42"},
    {"issuer_i", {"issuer_initials"}, "Issuer Initials", "2.5.4.43"},
    {"issuer_dsn", {"issuer_deviceserialnumber"}, "Issuer Device Serial Number", "2.5.4.5"},
    {"issuer_e", {"issuer_email"}, "Issuer Email", "1.2.840.113549.1.9.1"},
    {"issuer_ou",
     {"issuer_orgunit", "issuer_organizationUnit", "issuer_OrganizationalUnit"},
     "Issuer Organizational Unit",
     "2.5.4.11"},
    {"issuer_street", {"issuer_streetaddress"}, "Issuer Street Address", "2.5.4.9"},
    {"issuer_o", {"issuer_organization", "issuer_org"}, "Issuer Organization", "2.5.4.10"},
    {"issuer_l", {"issuer_locality"}, "Issuer Locality", "2.5.4.7"},
    {"issuer_st", {"issuer_s", "issuer_state"}, "Issuer State", "2.5.4.8"},
    {"issuer_c", {"issuer_country"}, "Issuer Country", "2.5.4.6"},
    {"issuer_dc", {"issuer_domaincomponent"}, "Issuer Domain Component", "0.9.2342.19200300.100.1.25"},
    {"issuer_generationqualifier", {}, "Issuer Generation Qualifier", "2.5.4.44"},
    {"issuer_dnqualifier", {}, "Issuer DN Qualifier", "2.5.4.46"},
    {"issuer_store", {}, "Issuer Store Type", ""},
    {"version", {}, "Version", ""},
    {"serial", {"serial_number"}, "Serial Number", ""},
    {"validity", {}, "Validity", ""},
    {"time_valid_from", {}, "Valid From", ""},
    {"time_valid_to", {}, "Valid To", ""},
    {"crypt_alg", {"crypt_algorithm"}, "Crypto Algorithm", ""},
    {"sha1_hash", {}, "SHA1 Fingerprint", ""},
    {"md5_hash", {}, "MD5 Fingerprint", ""},
};

namespace {

bool is_subject_row(int i) { return std::strncmp(cert_prop_table[i].key, "subject_", 8) == 0; }
bool is_issuer_row(int i) { return std::strncmp(cert_prop_table[i].key, "issuer_", 7) == 0; }

// The identifier stands at the start of text and ends there or before a
// character that cannot continue it.
bool oid_begins(const char* oid, const char* text) {
    size_t n = std::strlen(oid);
    if (n == 0 || std::strncmp(oid, text, n) != 0) return false;
    char next = text[n];
    return next != '.' && !(next >= '0' && next <= '9');
}

int find_by_oid(bool subject, const char* text, bool prefix) {
    for (int i = 0; i < CERT_PROPS_COUNT; ++i) {
        if (subject ? !is_subject_row(i) : !is_issuer_row(i)) continue;
        const char* oid = cert_prop_table[i].oid;
        if (*oid == '\0') continue;
        if (prefix ? oid_begins(oid, text) : std::strcmp(oid, text) == 0) return i;
    }
    return -1;
}

int add_value(cert_props* props, int slot, const char* value) {
    cert_prop_slot& s = props->slots[slot];
    char* copy = qx_strdup(value);
    if (!copy) return -1;
    auto grown = static_cast<char**>(qx_malloc((s.count + 1) * sizeof(char*)));
    if (!grown) {
        qx_free(copy);
        return -1;
    }
    if (s.count) std::memcpy(grown, s.values, s.count * sizeof(char*));
    grown[s.count] = copy;
    qx_free(s.values);
    s.values = grown;
    ++s.count;
    return 0;
}

int slot_has(const cert_props* props, int slot, const char* value) {
    if (!props || slot < 0 || !value) return 0;
    const cert_prop_slot& s = props->slots[slot];
    for (uint32_t i = 0; i < s.count; ++i)
        if (std::strcmp(s.values[i], value) == 0) return 1;
    return 0;
}

cert_pair* new_pair(const char* key, const char* value) {
    auto p = static_cast<cert_pair*>(qx_malloc(sizeof(cert_pair)));
    if (!p) return nullptr;
    p->key = qx_strdup(key);
    p->value = qx_strdup(value);
    if (!p->key || !p->value) {
        cert_pair_free(p);
        return nullptr;
    }
    return p;
}

qx_list* to_pairs(const cert_props* props, bool numbered) {
    if (!props) return nullptr;
    qx_list* list = qx_list_create();
    if (!list) return nullptr;
    for (int i = 0; i < CERT_PROPS_COUNT; ++i) {
        const cert_prop_slot& s = props->slots[i];
        for (uint32_t v = 0; v < s.count; ++v) {
            char key[300];
            uint32_t left = s.count - 1 - v;  // n - 1 down to 0
            if (numbered && left > 0)
                std::snprintf(key, sizeof key, "%s_%u", cert_prop_table[i].key, left);
            else
                std::snprintf(key, sizeof key, "%s", cert_prop_table[i].key);
            cert_pair* p = new_pair(key, s.values[v]);
            if (!p || qx_list_append(list, p) != 0) {
                cert_pair_free(p);
                qx_list_free(list, cert_pair_free);
                return nullptr;
            }
        }
    }
    return list;
}

// Splits a name's text at commas outside double quotes; with escapes, an
// escape character (in or out of quotes) takes the next character as it is.
std::vector<std::string> split_dn(const char* dn, const char* escapes) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (const char* p = dn; *p; ++p) {
        if (escapes && *escapes && std::strchr(escapes, *p) && p[1]) {
            parts.back() += *p;
            parts.back() += *++p;
            continue;
        }
        if (*p == '"') quoted = !quoted;
        if (*p == ',' && !quoted) {
            parts.emplace_back();
            continue;
        }
        parts.back() += *p;
    }
    return parts;
}

}  // namespace

cert_props* cert_props_new() {
    auto p = static_cast<cert_props*>(qx_malloc(sizeof(cert_props)));
    if (p) std::memset(p, 0, sizeof *p);
    return p;
}

void cert_props_free(cert_props* props) {
    if (!props) return;
    for (cert_prop_slot& s : props->slots) {
        for (uint32_t i = 0; i < s.count; ++i) qx_free(s.values[i]);
        qx_free(s.values);
    }
    qx_free(props);
}

int cert_props_find(const char* key) {
    if (!key) return -1;
    std::string k(key, std::strcspn(key, "="));
    for (int i = 0; i < CERT_PROPS_COUNT; ++i) {
        const cert_prop_def& d = cert_prop_table[i];
        if (qx_stricmp(d.key, k.c_str()) == 0) return i;
        for (const char* a : d.aliases)
            if (a && qx_stricmp(a, k.c_str()) == 0) return i;
    }
    static const char kSubjectOid[] = "subject_OID.";
    static const char kIssuerOid[] = "issuer_OID.";
    if (qx_strnicmp(k.c_str(), kSubjectOid, sizeof kSubjectOid - 1) == 0)
        return find_by_oid(true, k.c_str() + sizeof kSubjectOid - 1, false);
    if (qx_strnicmp(k.c_str(), kIssuerOid, sizeof kIssuerOid - 1) == 0)
        return find_by_oid(false, k.c_str() + sizeof kIssuerOid - 1, false);
    return -1;
}

int cert_props_add(cert_props* props, const char* key, const char* value) {
    if (!props || !value) return -1;
    int slot = cert_props_find(key);
    if (slot < 0) return -1;
    return add_value(props, slot, value);
}

int cert_props_add_text(cert_props* props, const char* key, const char* value) {
    if (!value) return -1;
    std::string v(value);
    for (char& c : v)
        if (c == '"') c = '\'';
    return cert_props_add(props, key, v.c_str());
}

int cert_props_add_dn(cert_props* props, const char* side, const char* dn, const char* escapes) {
    if (!props || !side || !dn) return -1;
    std::string full = std::string(side) + "_fulldn";
    if (cert_props_add_text(props, full.c_str(), dn) != 0) return -1;
    for (std::string& part : split_dn(dn, escapes)) {
        char* trimmed = qx_str_trim(part.data());
        if (!trimmed) continue;
        char prefixed[256];
        std::snprintf(prefixed, sizeof prefixed, "%s_%s", side, trimmed);
        char* eq = std::strchr(prefixed, '=');
        if (!eq || eq[1] == '\0') continue;
        std::string value(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.empty()) continue;
        // An attribute without a slot is left out.
        cert_props_add(props, prefixed, value.c_str());
    }
    return 0;
}

int cert_props_has_value(const cert_props* props, const char* key, const char* value) {
    return slot_has(props, cert_props_find(key), value);
}

int cert_props_has_subject_value(const cert_props* props, const char* oid_text, const char* value) {
    return oid_text ? slot_has(props, find_by_oid(true, oid_text, true), value) : 0;
}

int cert_props_has_issuer_value(const cert_props* props, const char* oid_text, const char* value) {
    return oid_text ? slot_has(props, find_by_oid(false, oid_text, true), value) : 0;
}

qx_list* cert_props_to_pairs(const cert_props* props) { return to_pairs(props, true); }

qx_list* cert_props_to_plain_pairs(const cert_props* props) { return to_pairs(props, false); }

void cert_pair_free(void* pair) {
    auto p = static_cast<cert_pair*>(pair);
    if (!p) return;
    qx_free(p->key);
    qx_free(p->value);
    qx_free(p);
}

void cert_props_print(const cert_props* props) {
    if (!props) return;
    for (int i = 0; i < CERT_PROPS_COUNT; ++i)
        for (uint32_t v = 0; v < props->slots[i].count; ++v)
            std::printf(" %s(%s) : %s\n", cert_prop_table[i].display, cert_prop_table[i].oid,
                        props->slots[i].values[v]);
}

const char* cert_props_subject_cn(const cert_props* props) {
    if (!props || props->slots[CERT_PROP_SUBJECT_CN].count == 0) return nullptr;
    return props->slots[CERT_PROP_SUBJECT_CN].values[0];
}

int cert_result_test_a(int32_t word) { return (word == -1 || (word & 0x04) || (word & 0x80)) ? 0 : -1; }

int cert_result_test_b(int32_t word) { return (word & 0x08) ? 0 : -1; }
