// The build's throw-away test PKI (standins/signing/testpki.sh) and helpers to
// sign files with it from a test, through the openssl command line.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testpki {

inline std::string dir() { return std::string(LUKOVA_BINARY_DIR) + "/pki"; }
inline std::string trust_dir() { return dir() + "/trust"; }
inline std::string sigtool() { return std::string(LUKOVA_BINARY_DIR) + "/standins/signing/lk_sigtool"; }
inline std::string sign_script() { return std::string(LUKOVA_SOURCE_DIR) + "/standins/signing/sign.sh"; }
inline std::string standin(const std::string& name) {
    return std::string(LUKOVA_BINARY_DIR) + "/standins/bin/" + name;
}

// Single-quotes a word for /bin/sh.
inline std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command line; its exit status (-1 when it did not exit).
inline int run(const std::string& cmd) {
    int st = std::system(("ASAN_OPTIONS=detect_leaks=0 " + cmd).c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Signs file into file.sig with a certificate of the PKI and a time stamp of
// `tsa` ("none" for no time stamp).
inline bool sign(const std::string& file, const std::string& signer = "maker", const std::string& tsa = "tsa") {
    return run("sh " + q(sign_script()) + " " + q(dir()) + " " + q(sigtool()) + " " + q(file) + " " + q(signer) +
               " " + q(tsa)) == 0;
}

// What `openssl cms -verify` says of file and file.sig against the trust folder.
inline bool openssl_verifies(const std::string& file) {
    return run("openssl cms -verify -binary -inform DER -purpose any -in " + q(file + ".sig") + " -content " +
               q(file) + " -CAfile " + q(trust_dir() + "/ca.pem") + " -out /dev/null 2>/dev/null") == 0;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh temporary folder, removed with the object.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/lukova-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace testpki
