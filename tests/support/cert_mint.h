// Certificates made by the openssl command line for tests, and what openssl
// itself says about them (fingerprints, serial, dates).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/lukova_root.h"
#include "support/testpki.h"

namespace lktest {

class CertMint {
public:
    std::string path(const std::string& name) const { return dir_ / name; }
    std::string pem(const std::string& name) const { return read_file(path(name + ".pem")); }

    // The certificate in DER, written by openssl.
    std::string der(const std::string& name) {
        openssl("x509 -in " + q(name + ".pem") + " -outform DER -out " + q(name + ".der"));
        return read_file(path(name + ".der"));
    }

    // A self-signed CA certificate (with its key name.key).
    void ca(const std::string& name, const std::string& subject, const std::string& extra = "") {
        write_file(path("ext.cnf"), kExtensions);
        openssl("req -x509 -newkey rsa:2048 -nodes -keyout " + q(name + ".key") + " -out " + q(name + ".pem") +
                " -days 3650 -subj " + q(subject) + " -config ext.cnf -extensions v3_ca " + extra);
    }

    // A certificate issued by `issuer` (a CA made here, or any name.pem and
    // name.key in the folder); `extensions` a section of the extension file
    // or "" for a version 1 certificate.
    void leaf(const std::string& name, const std::string& subject, const std::string& issuer,
              const std::string& extensions = "leaf", const std::string& extra = "") {
        write_file(path("ext.cnf"), kExtensions);
        openssl("req -new -newkey rsa:2048 -nodes -keyout " + q(name + ".key") + " -out " + q(name + ".csr") +
                " -subj " + q(subject) + " -config ext.cnf");
        std::string ext = extensions.empty() ? "" : " -extfile ext.cnf -extensions " + extensions;
        openssl("x509 -req -in " + q(name + ".csr") + " -CA " + q(issuer + ".pem") + " -CAkey " +
                q(issuer + ".key") + " -days 825" + ext + " -out " + q(name + ".pem") + " " + extra);
    }

    // Upper-case hex of openssl's fingerprint ("sha1" or "md5").
    std::string fingerprint(const std::string& name, const std::string& algorithm) {
        return hex_after_eq(openssl("x509 -in " + q(name + ".pem") + " -noout -fingerprint -" + algorithm));
    }
    // openssl's serial in upper-case hex (no leading zeros).
    std::string serial(const std::string& name) {
        return hex_after_eq(openssl("x509 -in " + q(name + ".pem") + " -noout -serial"));
    }
    // Seconds since 1970 of notBefore / notAfter, as openssl and date(1) read them.
    long long date(const std::string& name, const std::string& which) {
        std::string line = openssl("x509 -in " + q(name + ".pem") + " -noout -" + which);
        std::string text = line.substr(line.find('=') + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return std::stoll(run("date -u -d " + q(text) + " +%s"));
    }

    // Runs openssl in the folder; its standard output. Fails the test when
    // openssl fails.
    std::string openssl(const std::string& args) {
        int status = -1;
        std::string out = run("cd " + q(dir_.path) + " && ASAN_OPTIONS=detect_leaks=0 openssl " + args + " 2>/dev/null",
                              &status);
        EXPECT_EQ(status, 0) << "openssl " << args;
        return out;
    }

    static std::string q(const std::string& s) { return shell_quote(s); }

private:
    static std::string hex_after_eq(const std::string& line) {
        std::string out;
        for (char c : line.substr(line.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(c));
        return out;
    }

    static constexpr const char* kExtensions =
        "[ req ]\ndistinguished_name = dn\n[ dn ]\n"
        "[ v3_ca ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\n"
        "[ leaf ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
        "[ codesign ]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
        "extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";

    testpki::TempDir dir_;
};

}  // namespace lktest
