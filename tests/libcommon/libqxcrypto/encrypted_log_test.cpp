// Encrypted log files as the maker reads them: the key header unwrapped with
// the private key and every line decrypted, with the openssl command line.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libcommon/qx_log.h"
#include "support/crypto_install.h"
#include "support/openssl_cli.h"

using testpki::hex;
using testpki::q;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(EncryptedLog, DecryptsWithTheOpensslCommandLine) {
    testpki::CryptoInstall install;
    ASSERT_TRUE(install.ok());
    std::string path = install.root() / "/var/tmp/encrypted.log";
    // The file sink in encrypt mode takes the sensitive records only.
    ASSERT_EQ(qx_log_init_with_levels(0, QX_LOG_ALL | QX_LOG_ENCRYPT, 0, path.c_str(), nullptr, "crypto-test"), 0);
    QX_LOG_SENSITIVE(QX_LOG_INFO, "EncryptedLog::test", "first secret %d", 42);
    QX_LOG(QX_LOG_INFO, "EncryptedLog::test", "a plain record, not for this sink");
    QX_LOG_SENSITIVE(QX_LOG_ERROR, "EncryptedLog::test", "second secret: %s", std::string(5000, 'z').c_str());
    QX_LOG_SENSITIVE(QX_LOG_INFO, "EncryptedLog::test", "cut [%c] here", 0);
    ASSERT_EQ(qx_log_free(), 0);

    std::vector<std::string> lines = lines_of(testpki::read_file(path));
    ASSERT_GE(lines.size(), 4u);
    const std::string head = "<log version=\"1\" keyIV=\"";
    ASSERT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    ASSERT_EQ(lines[1], "^");
    std::string key_b64 = lines[0].substr(head.size(), lines[0].find('"', head.size()) - head.size());

    testpki::OpensslCli cli;
    bool ok = false;
    std::string wrapped = cli.run_on(key_b64, "base64 -A -d -in {in} -out {out}", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wrapped.size(), 512u);  // a 4096-bit key
    std::string key_iv = cli.run_on(wrapped,
                                    "pkeyutl -decrypt -inkey " + q(testpki::dir() + "/logkey.pem") +
                                        " -pkeyopt rsa_padding_mode:oaep -in {in} -out {out}",
                                    &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(key_iv.size(), 48u);
    std::string aes = "enc -d -aes-256-cbc -K " + hex(key_iv.substr(0, 32)) + " -iv " + hex(key_iv.substr(32)) +
                      " -in {in} -out {out}";

    std::vector<std::string> plain;
    for (size_t i = 2; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i][0], '^') << lines[i];
        std::string sealed = cli.run_on(lines[i].substr(1), "base64 -A -d -in {in} -out {out}", &ok);
        ASSERT_TRUE(ok);
        plain.push_back(cli.run_on(sealed, aes, &ok));
        ASSERT_TRUE(ok) << "line " << i;
    }
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_NE(plain[0].find("first secret 42"), std::string::npos) << plain[0];
    // The long record was cut to the record size and still made one line.
    EXPECT_NE(plain[1].find("second secret: zzzz"), std::string::npos);
    EXPECT_LT(plain[1].size(), 4096u);
    // A message with a NUL in it is sealed up to the NUL.
    EXPECT_TRUE(plain[2].ends_with(":cut [")) << plain[2];
    for (const std::string& p : plain) EXPECT_EQ(p.find("a plain record"), std::string::npos);
}

}  // namespace
