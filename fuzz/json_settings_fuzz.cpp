// The signed JSON settings over arbitrary file bytes, each signed with the
// build's test key whose public half the settings name, so that every input
// reaches the parser behind the signature check; then read as the patch
// severities are read from it.
//
// Whatever the bytes: the signature of the bytes is accepted, and the
// document's members answer by name without end.
#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "libcommon/qx_path.h"
#include "libtavcommon/JsonFileHandler.h"
#include "platform/sig.h"

namespace {

namespace fs = std::filesystem;

EVP_PKEY* g_key = nullptr;
std::string g_file;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "json settings fuzz: %s\n", what);
    abort();
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sign(const std::string& bytes)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, g_key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1) {
        sig.resize(n);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
            sig.clear();
        sig.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The product's crypto library installed in a machine root of our own,
    // trusted through the build's test CA, as the tests install it.
    char made[] = "/tmp/lukova-fuzz-XXXXXX";
    if (mkdtemp(made) == nullptr) abort();
    const std::string root = made;
    setenv("LUKOVA_ROOT", root.c_str(), 1);
    setenv("HOME", (root + "/home/user").c_str(), 1);
    const std::string location = root + "/opt/Ostrel/Ostrel Lumeno Orbis";
    fs::create_directories(location);
    for (const char* f : {"luostrelcrypto.dll", "luostrelcrypto.dll.sig"})
        fs::copy_file(std::string(LUKOVA_BINARY_DIR "/standins/bin/") + f, location + "/" + f);
    plat::sig::set_trust_dir(LUKOVA_BINARY_DIR "/pki/trust");
    if (qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) != 0) abort();

    const std::string pki = LUKOVA_BINARY_DIR "/pki";
    FILE* f = fopen((pki + "/jsonkey.pem").c_str(), "r");
    g_key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    if (!g_key) abort();
    std::string body;
    std::istringstream in(read_all(pki + "/jsonkey.pub.pem"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    const std::string folder = root + "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture";
    fs::create_directories(folder);
    std::ofstream(folder + "/KovaPostureCFG.xml") << "<c><PublicKey>" << body << "</PublicKey></c>";
    g_file = folder + "/kovaposture.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty file has nothing to sign: it is refused before any check.
    if (size == 0 || size > 64 * 1024) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    JsonFileHandler handler(g_file);
    if (handler.SignVerify(sign(bytes)) != 0) fail("the signature of the bytes was refused");
    for (const char* name : {"KB_list", "kb_list", "Other", ""})
        handler.GetItem(name);
    // As the patch severities are taken from it.
    const cJSON* list = handler.GetItem("KB_list");
    if (cJSON_IsObject(list)) {
        const cJSON* child = nullptr;
        cJSON_ArrayForEach(child, list) {
            if (!child->string || !cJSON_IsObject(child)) continue;
            const cJSON* sev = cJSON_GetObjectItemCaseSensitive(child, "Sev");
            if (cJSON_IsNumber(sev)) (void)sev->valueint;
        }
    }
    return 0;
}
