// The signed JSON settings, checked against `openssl dgst -sha256 -verify` on
// the same files. The handler reads its file once per process, so every case
// runs in a child process of its own.
#include "libtavcommon/JsonFileHandler.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "support/crypto_install.h"
#include "support/log_records.h"
#include "support/openssl_cli.h"

using testpki::q;

namespace {

testpki::CryptoInstall* install = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        install = new testpki::CryptoInstall;
        ASSERT_TRUE(install->ok());
    }
    void TearDown() override { delete install; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

std::string posture_dir() { return install->root() / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture"; }
std::string json_path() { return posture_dir() + "/kovaposture.json"; }

// The PublicKey setting: the key's Base64 body on one line.
void set_public_key(const std::string& pem_file) {
    std::string body;
    std::istringstream in(testpki::read_file(pem_file));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    std::string cfg = posture_dir() + "/KovaPostureCFG.xml";
    lktest::write_file(cfg, "<c><PublicKey>" + body + "</PublicKey></c>");
    chmod(cfg.c_str(), 0644);
}

std::string sign(const std::string& file, const std::string& key = "jsonkey.pem") {
    testpki::OpensslCli cli;
    bool ok = false;
    std::string sig = cli.run_on(testpki::read_file(file),
                                 "dgst -sha256 -sign " + q(testpki::dir() + "/" + key) + " -out {out} {in}", &ok);
    return ok ? sig : std::string();
}

bool openssl_accepts(const std::string& file, const std::string& sig) {
    testpki::TempDir dir;
    testpki::write_file(dir / "sig", sig);
    return testpki::run("openssl dgst -sha256 -verify " + q(testpki::dir() + "/jsonkey.pub.pem") + " -signature " +
                        q(dir / "sig") + " " + q(file) + " >/dev/null 2>&1") == 0;
}

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::_Exit(1);                                                   \
        }                                                                    \
    } while (0)

const char kDocument[] = "{\r\n  \"KB_list\": {\"KB123\": {\"Sev\": 3}},\r\n  \"Other\": 1\r\n}\r\n";

[[noreturn]] void signed_document_opens_once_verified() {
    lktest::write_file(json_path(), kDocument);
    set_public_key(testpki::dir() + "/jsonkey.pub.pem");
    std::string good = sign(json_path());
    CHECK(openssl_accepts(json_path(), good));
    lktest::capture_log();
    JsonFileHandler* h = JsonFileHandler::GetInstance();
    CHECK(h == JsonFileHandler::GetInstance());
    CHECK(h->GetItem("KB_list") == nullptr);

    // A wrong signature first: nothing opens, and the next try may still succeed.
    std::string bad = good;
    bad[5] ^= 1;
    CHECK(!openssl_accepts(json_path(), bad));
    CHECK(h->SignVerify(bad) == -3);
    CHECK(lktest::logged(QX_LOG_ERROR, "Sign verification failed"));
    CHECK(h->GetItem("KB_list") == nullptr);

    CHECK(h->SignVerify(good) == 0);
    CHECK(lktest::logged(QX_LOG_INFO, "Sign verification succeeded"));
    cJSON* list = h->GetItem("kb_LIST");  // names without case
    CHECK(list != nullptr && cJSON_IsObject(list));
    cJSON* kb = cJSON_GetObjectItem(list, "KB123");
    CHECK(kb && cJSON_GetObjectItem(kb, "Sev")->valueint == 3);
    CHECK(h->GetItem("Missing") == nullptr);
    // Once accepted, it stays accepted; later edits of the file are not read.
    CHECK(h->SignVerify(bad) == 0);
    lktest::write_file(json_path(), "{\"Other\": 2}");
    CHECK(JsonFileHandler::GetInstance()->GetItem("Other")->valueint == 1);
    std::_Exit(0);
}

[[noreturn]] void line_ends_are_part_of_the_signed_bytes() {
    // Signed with CRLF line ends; the file holds the same text with LF.
    lktest::write_file(json_path(), kDocument);
    set_public_key(testpki::dir() + "/jsonkey.pub.pem");
    std::string sig = sign(json_path());
    std::string lf = kDocument;
    for (size_t at; (at = lf.find('\r')) != std::string::npos;) lf.erase(at, 1);
    lktest::write_file(json_path(), lf);
    CHECK(!openssl_accepts(json_path(), sig));
    CHECK(JsonFileHandler::GetInstance()->SignVerify(sig) == -3);
    std::_Exit(0);
}

[[noreturn]] void signed_text_that_is_not_json() {
    lktest::write_file(json_path(), "not json at all");
    set_public_key(testpki::dir() + "/jsonkey.pub.pem");
    std::string sig = sign(json_path());
    lktest::capture_log();
    CHECK(JsonFileHandler::GetInstance()->SignVerify(sig) == 0);
    CHECK(lktest::logged(QX_LOG_INFO, "Sign verification succeeded"));
    CHECK(JsonFileHandler::GetInstance()->GetItem("not") == nullptr);
    std::_Exit(0);
}

[[noreturn]] void no_key_or_no_file() {
    lktest::write_file(json_path(), kDocument);
    std::string sig = sign(json_path());
    lktest::write_file(posture_dir() + "/KovaPostureCFG.xml", "<c></c>");
    lktest::capture_log();
    CHECK(JsonFileHandler::GetInstance()->SignVerify(sig) == -3);
    CHECK(lktest::logged(QX_LOG_ERROR, "Public key not found."));
    // Another key than the one that signed.
    set_public_key(testpki::dir() + "/logkey.pub.pem");
    CHECK(JsonFileHandler::GetInstance()->SignVerify(sig) == -3);
    std::_Exit(0);
}

[[noreturn]] void missing_file() {
    std::remove(json_path().c_str());
    set_public_key(testpki::dir() + "/jsonkey.pub.pem");
    lktest::capture_log();
    JsonFileHandler* h = JsonFileHandler::GetInstance();
    CHECK(lktest::logged(QX_LOG_WARN, "Couldn't open Json file : " + json_path()));
    CHECK(h->SignVerify("anything") == -3);
    CHECK(h->SignVerify("anything") == -3);
    CHECK(lktest::logged(QX_LOG_ERROR, "Hash failed"));
    std::_Exit(0);
}

TEST(JsonFileHandler, SignedDocumentOpensOnceVerified) {
    EXPECT_EXIT(signed_document_opens_once_verified(), ::testing::ExitedWithCode(0), "");
}
TEST(JsonFileHandler, LineEndsArePartOfTheSignedBytes) {
    EXPECT_EXIT(line_ends_are_part_of_the_signed_bytes(), ::testing::ExitedWithCode(0), "");
}
TEST(JsonFileHandler, SignedTextThatIsNotJson) {
    EXPECT_EXIT(signed_text_that_is_not_json(), ::testing::ExitedWithCode(0), "");
}
TEST(JsonFileHandler, NoKeyOrAnotherKey) { EXPECT_EXIT(no_key_or_no_file(), ::testing::ExitedWithCode(0), ""); }
TEST(JsonFileHandler, MissingFile) { EXPECT_EXIT(missing_file(), ::testing::ExitedWithCode(0), ""); }

}  // namespace
