// Build and test helper for detached signatures: does with a CMS signature what
// the openssl command line cannot (read its signature value, add a time stamp
// as an unsigned attribute).
//   sigtool sigvalue <in.sig> <out.bin>
//       writes the first signer's signature value (what a time stamp covers)
//   sigtool attach-token <in.sig> <token.der> <out.sig>
//       adds an RFC 3161 token (openssl ts -reply -token_out) as the unsigned
//       attribute id-aa-timeStampToken
//   sigtool attach-attr <in.sig> <oid> <value.der> <out.sig>
//       adds any DER SEQUENCE as the unsigned attribute <oid>
//   sigtool attach-countersig <in.sig> <cert.pem> <key.pem> <unix time> <out.sig> [tamper|other-digest]
//       adds a PKCS #9 countersignature made with that certificate and key,
//       signingTime = the time, and the certificate to the signature's
//       certificates; "tamper" moves the signing time by a year after signing,
//       "other-digest" stamps a digest of something else
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace {

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "sigtool: %s\n", what);
    ERR_print_errors_fp(stderr);
    exit(1);
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read input");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const char* path, const unsigned char* data, size_t len) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(len));
    if (!out) die("cannot write output");
}

CMS_ContentInfo* read_cms(const char* path) {
    std::string der = read_file(path);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (!cms) die("not a CMS signature");
    return cms;
}

CMS_SignerInfo* first_signer(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1) die("no signer");
    return sk_CMS_SignerInfo_value(infos, 0);
}

void write_cms(CMS_ContentInfo* cms, const char* path) {
    unsigned char* der = nullptr;
    int len = i2d_CMS_ContentInfo(cms, &der);
    if (len <= 0) die("cannot encode");
    write_file(path, der, static_cast<size_t>(len));
    OPENSSL_free(der);
}

void add_sequence_attr(CMS_SignerInfo* si, const ASN1_OBJECT* oid, const unsigned char* der, int len) {
    if (CMS_unsigned_add1_attr_by_OBJ(si, oid, V_ASN1_SEQUENCE, der, len) != 1) die("cannot add attribute");
}

int sigvalue(const char* in, const char* out) {
    CMS_ContentInfo* cms = read_cms(in);
    ASN1_OCTET_STRING* v = CMS_SignerInfo_get0_signature(first_signer(cms));
    write_file(out, ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v)));
    CMS_ContentInfo_free(cms);
    return 0;
}

int attach_token(const char* in, const char* token_path, const char* out) {
    CMS_ContentInfo* cms = read_cms(in);
    std::string token = read_file(token_path);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1);
    add_sequence_attr(first_signer(cms), oid, reinterpret_cast<const unsigned char*>(token.data()),
                      static_cast<int>(token.size()));
    ASN1_OBJECT_free(oid);
    write_cms(cms, out);
    CMS_ContentInfo_free(cms);
    return 0;
}

int attach_attr(const char* in, const char* oid_text, const char* value_path, const char* out) {
    CMS_ContentInfo* cms = read_cms(in);
    std::string value = read_file(value_path);
    ASN1_OBJECT* oid = OBJ_txt2obj(oid_text, 1);
    if (!oid) die("not an object identifier");
    add_sequence_attr(first_signer(cms), oid, reinterpret_cast<const unsigned char*>(value.data()),
                      static_cast<int>(value.size()));
    ASN1_OBJECT_free(oid);
    write_cms(cms, out);
    CMS_ContentInfo_free(cms);
    return 0;
}

int attach_countersig(const char* in, const char* cert_path, const char* key_path, const char* when,
                      const char* out, const char* mode) {
    CMS_ContentInfo* cms = read_cms(in);
    CMS_SignerInfo* si = first_signer(cms);

    FILE* f = fopen(cert_path, "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    f = fopen(key_path, "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    if (!cert || !key) die("cannot read certificate or key");

    PKCS7_SIGNER_INFO* csi = PKCS7_SIGNER_INFO_new();
    if (!csi || PKCS7_SIGNER_INFO_set(csi, cert, key, EVP_sha256()) != 1) die("cannot set up countersignature");

    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    std::string stamped(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value)));
    if (mode && strcmp(mode, "other-digest") == 0) stamped += "x";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(stamped.data(), stamped.size(), md, &md_len, EVP_sha256(), nullptr);

    time_t t = static_cast<time_t>(strtoll(when, nullptr, 10));
    ASN1_UTCTIME* st = ASN1_UTCTIME_set(nullptr, t);
    if (PKCS7_add_signed_attribute(csi, NID_pkcs9_signingTime, V_ASN1_UTCTIME, st) != 1 ||
        PKCS7_add1_attrib_digest(csi, md, static_cast<int>(md_len)) != 1)
        die("cannot add attributes");
    if (PKCS7_SIGNER_INFO_sign(csi) != 1) die("cannot sign countersignature");
    if (mode && strcmp(mode, "tamper") == 0) {
        ASN1_UTCTIME* later = ASN1_UTCTIME_set(nullptr, t + 365 * 86400);
        PKCS7_add_signed_attribute(csi, NID_pkcs9_signingTime, V_ASN1_UTCTIME, later);
    }

    unsigned char* der = nullptr;
    int len = i2d_PKCS7_SIGNER_INFO(csi, &der);
    if (len <= 0) die("cannot encode countersignature");
    add_sequence_attr(si, OBJ_nid2obj(NID_pkcs9_countersignature), der, len);
    OPENSSL_free(der);
    STACK_OF(X509)* present = CMS_get1_certs(cms);
    bool known = false;
    for (int i = 0; present && i < sk_X509_num(present); ++i) known = known || X509_cmp(sk_X509_value(present, i), cert) == 0;
    sk_X509_pop_free(present, X509_free);
    if (!known && CMS_add1_cert(cms, cert) != 1) die("cannot add certificate");

    write_cms(cms, out);
    PKCS7_SIGNER_INFO_free(csi);
    X509_free(cert);
    EVP_PKEY_free(key);
    CMS_ContentInfo_free(cms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "sigvalue") == 0) return sigvalue(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "attach-token") == 0) return attach_token(argv[2], argv[3], argv[4]);
    if (argc == 6 && strcmp(argv[1], "attach-attr") == 0) return attach_attr(argv[2], argv[3], argv[4], argv[5]);
    if ((argc == 7 || argc == 8) && strcmp(argv[1], "attach-countersig") == 0)
        return attach_countersig(argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8 ? argv[7] : nullptr);
    fprintf(stderr,
            "usage: sigtool sigvalue <in.sig> <out.bin>\n"
            "       sigtool attach-token <in.sig> <token.der> <out.sig>\n"
            "       sigtool attach-attr <in.sig> <oid> <value.der> <out.sig>\n"
            "       sigtool attach-countersig <in.sig> <cert.pem> <key.pem> <unix time> <out.sig> "
            "[tamper|other-digest]\n");
    return 2;
}
