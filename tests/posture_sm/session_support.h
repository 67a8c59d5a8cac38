// Shared by the posture session tests: the signed crypto library installed in
// a throw-away machine root, a policy server's RSA key pair made by the
// openssl command line, the settings files the session reads, and the real
// tools that read what the session produced (python's form decoder, openssl).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "libtavcommon/StoragePath.h"
#include "support/crypto_install.h"
#include "support/openssl_cli.h"
#include "support/py_oracle.h"

namespace session_test {

struct Env {
    testpki::CryptoInstall install;
    testpki::TempDir keys;
    std::string privatePem;  // path
    std::string publicBody;  // the Base64 body of the public key, one line
};

inline Env*& env()
{
    static Env* e = nullptr;
    return e;
}

class GlobalEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        env() = new Env;
        ASSERT_TRUE(env()->install.ok());
        Env& e = *env();
        e.privatePem = e.keys / "server.pem";
        ASSERT_EQ(testpki::run("openssl genrsa -out " + testpki::q(e.privatePem) + " 2048 2>/dev/null"), 0);
        ASSERT_EQ(testpki::run("openssl rsa -in " + testpki::q(e.privatePem) + " -pubout -out " +
                               testpki::q(e.keys / "server.pub") + " 2>/dev/null"),
                  0);
        std::string pub = testpki::read_file(e.keys / "server.pub");
        for (size_t start = 0; start < pub.size();) {
            size_t end = pub.find('\n', start);
            if (end == std::string::npos)
                end = pub.size();
            std::string line = pub.substr(start, end - start);
            if (line.rfind("-----", 0) != 0)
                e.publicBody += line;
            start = end + 1;
        }
    }
    void TearDown() override
    {
        delete env();
        env() = nullptr;
    }
};

inline std::string kovaFile(const std::string& name)
{
    return StoragePath::GetKovaPosturePathWithFileName(name);
}

// Writes the posture settings file with the given elements.
inline void writeSettings(const std::string& elements)
{
    const std::string path = kovaFile("KovaPostureCFG.xml");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testpki::write_file(path, "<KovaPostureCFG>" + elements + "</KovaPostureCFG>");
}

inline void removeSettings()
{
    std::filesystem::remove(kovaFile("KovaPostureCFG.xml"));
}

// The compliance module's manifest with the version ("" removes it).
inline void writeManifest(const std::string& version)
{
    const std::string path = StoragePath::GetProgramDataPathWithFileName("LUManifestKovaCompliance.xml");
    if (version.empty()) {
        std::filesystem::remove(path);
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testpki::write_file(path, "<vpn><module version=\"" + version + "\"/></vpn>");
}

inline std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The form as python's urllib.parse.parse_qsl reads it (blank values kept),
// pairs in order.
inline std::vector<std::pair<std::string, std::string>> parseForm(const std::string& body)
{
    const std::string script =
        "import sys, urllib.parse\n"
        "body = sys.stdin.buffer.read().decode('latin-1')\n"
        "for k, v in urllib.parse.parse_qsl(body, keep_blank_values=True, encoding='latin-1'):\n"
        "    print(k.encode('latin-1').hex(), v.encode('latin-1').hex())\n";
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : py_oracle::lines(py_oracle::run(script, body))) {
        const size_t blank = line.find(' ');
        out.emplace_back(unhex(line.substr(0, blank)), unhex(line.substr(blank + 1)));
    }
    return out;
}

inline std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& form)
{
    std::vector<std::string> out;
    for (const auto& [k, v] : form)
        out.push_back(k);
    return out;
}

inline std::string field(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name)
{
    for (const auto& [k, v] : form)
        if (k == name)
            return v;
    return "<absent>";
}

// Base64 decoded by openssl.
inline std::string b64decode(const std::string& text)
{
    testpki::OpensslCli cli;
    bool ok = false;
    std::string out = cli.run_on(text, "base64 -d -A -in {in} -out {out}", &ok);
    EXPECT_TRUE(ok);
    return out;
}

inline std::string b64encode(const std::string& bytes)
{
    testpki::OpensslCli cli;
    std::string out = cli.run_on(bytes, "base64 -A -in {in} -out {out}");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The server's side of the key exchange: the wrapped client key unwrapped
// with the private key (RSA-OAEP, SHA-1).
inline std::string unwrapKey(const std::string& b64)
{
    testpki::OpensslCli cli;
    bool ok = false;
    std::string key = cli.run_on(b64decode(b64), "pkeyutl -decrypt -inkey " + testpki::q(env()->privatePem) +
                                                     " -pkeyopt rsa_padding_mode:oaep -in {in} -out {out}",
                                 &ok);
    EXPECT_TRUE(ok);
    return key;
}

inline std::string aesDecrypt(const std::string& b64, const std::string& key, const std::string& iv, bool* ok)
{
    testpki::OpensslCli cli;
    return cli.run_on(b64, "enc -d -aes-256-cbc -a -A -K " + testpki::hex(key) + " -iv " + testpki::hex(iv) +
                               " -in {in} -out {out}",
                      ok);
}

inline std::string aesEncrypt(const std::string& plain, const std::string& key, const std::string& iv)
{
    testpki::OpensslCli cli;
    std::string out = cli.run_on(plain, "enc -aes-256-cbc -a -A -K " + testpki::hex(key) + " -iv " +
                                            testpki::hex(iv) + " -in {in} -out {out}");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// RC4 is in OpenSSL's legacy provider.
inline std::string rc4(const std::string& data, const std::string& key, bool* ok = nullptr)
{
    testpki::OpensslCli cli;
    return cli.run_on(data, "enc -rc4 -provider legacy -provider default -K " + testpki::hex(key) +
                                " -in {in} -out {out}",
                      ok);
}

}  // namespace session_test
