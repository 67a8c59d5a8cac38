// What the tests of the security product layer share: a throw-away machine
// root, the signed stand-ins of the SDK (both generations) and of the
// assessment library copied where the agent looks for them (beside the test
// program, which has a folder of its own), their fixture files and journals.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/openssl_cli.h"
#include "support/lukova_root.h"
#include "support/testpki.h"

// A failed check in a child: its text, which fails the child.
#define REQUIRE(cond)                                                                          \
    do {                                                                                       \
        if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
    } while (0)
#define REQUIRE_EQ(a, b)                                                                                        \
    do {                                                                                                        \
        if (!((a) == (b)))                                                                                      \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #a " is \"" + std::string(a) + \
                   "\", not \"" + std::string(b) + "\"";                                                        \
    } while (0)

namespace opswat_test {

namespace fs = std::filesystem;

// Stands in the agent's slot of the process's message router while it lives,
// and keeps the usage records that reach it.
class UsageRecorder : public Module {
public:
    UsageRecorder() {
        Module* slots[MODULE_SLOT_COUNT] = {};
        slots[SLOT_AGENT] = this;
        GlobalUtil::init(new GlobalUtilImpl(slots, nullptr, 3));
    }
    ~UsageRecorder() override { GlobalUtil::release(); }
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int handleMessage() override { return 0; }
    std::vector<TavMsgPhoneHomeData> take() {
        std::vector<TavMsgPhoneHomeData> out;
        TavMsg m;
        while (nextMessage(&m)) {
            TavMsgPhoneHomeData d;
            if (m.type == MSG_PA_COPY_PHONEHOME_DATA && d.Decode(m.payload) == 0) out.push_back(d);
        }
        return out;
    }
};

inline fs::path program_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Copies a built stand-in to `target`; its signature too unless signer is
// "none"; "built" keeps the build's own signature, any other signer signs the
// copy afresh with that certificate of the test PKI.
inline void install_standin(const std::string& built, const fs::path& target, const std::string& signer = "built") {
    fs::create_directories(target.parent_path());
    fs::path tmp = target.string() + "." + std::to_string(getpid());
    fs::copy_file(testpki::standin(built), tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, target);
    fs::path sig = target.string() + ".sig";
    if (signer == "built") {
        fs::path tmp_sig = sig.string() + "." + std::to_string(getpid());
        fs::copy_file(testpki::standin(built + ".sig"), tmp_sig, fs::copy_options::overwrite_existing);
        fs::rename(tmp_sig, sig);
    } else if (signer == "none") {
        fs::remove(sig);
    } else {
        ASSERT_TRUE(testpki::sign(target.string(), signer));
    }
}

// The lines of a journal that start with the word, without it.
inline std::vector<std::string> journal_lines(const std::string& path, const std::string& word) {
    std::vector<std::string> out;
    std::istringstream in(lktest::read_file(path));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(word + " ", 0) == 0)
            out.push_back(line.substr(word.size() + 1));
        else if (line == word)
            out.push_back("");
    return out;
}

inline size_t count_lines(const std::string& path, const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(lktest::read_file(path));
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        plat::sig::set_trust_dir(testpki::trust_dir());
        setenv("LUKOVA_WAAPI_FIXTURE", waapi_fixture_.c_str(), 1);
        setenv("LUKOVA_OESIS_FIXTURE", oesis_fixture_.c_str(), 1);
        setenv("LUKOVA_LUAS_FIXTURE", luas_fixture_.c_str(), 1);
    }
    void TearDown() override {
        plat::sig::set_trust_dir("");
        qx_log_free();
    }

    static fs::path opswat_dir() { return program_dir() / "opswat"; }
    static void install_waapi(const std::string& signer = "built") {
        install_standin("libwaapi.dll", opswat_dir() / "libwaapi.dll", signer);
    }
    static void install_oesis(const std::string& signer = "built") {
        install_standin("OESISCore.dll", opswat_dir() / "OESISCore.dll", signer);
    }
    // variant "nopatch": the library without the patch exports.
    static void install_luas(const std::string& signer = "built", const std::string& variant = "") {
        install_standin(variant.empty() ? "luas.dll" : variant + "/luas.dll", program_dir() / "luas.dll", signer);
    }
    static void remove_luas() {
        fs::remove(program_dir() / "luas.dll");
        fs::remove(program_dir() / "luas.dll.sig");
    }

    // The fixture texts are JSON objects; the journal member is added here.
    void waapi(const std::string& members) { write_fixture(waapi_fixture_, members); }
    void oesis(const std::string& members) { write_fixture(oesis_fixture_, members); }
    void luas(const std::string& members) { write_fixture(luas_fixture_, members); }

    // The requests the SDK of the newer generation received, in order.
    std::vector<std::string> invokes() const { return journal_lines(journal_, "invoke"); }
    std::vector<std::string> journal(const std::string& word) const { return journal_lines(journal_, word); }
    void clear_journal() const { lktest::write_file(journal_, ""); }

    // The product's folder in the machine root, and what the facade reads
    // there: the compliance module's manifest (its version picks the SDK
    // generation; empty removes it), the posture settings, the assessment
    // library's mode file.
    std::string product_dir() const { return root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis"; }
    void write(const std::string& path, const std::string& text) const {
        lktest::write_file(path, text);
        chmod(path.c_str(), 0644);
    }
    void manifest(const std::string& version) const {
        const std::string path = product_dir() + "/LUManifestKovaCompliance.xml";
        if (version.empty())
            std::filesystem::remove(path);
        else
            write(path, "<vpn><compliance version=\"" + version + "\"/></vpn>");
    }
    void settings(const std::string& elements) const {
        write(product_dir() + "/Kova Posture/KovaPostureCFG.xml", "<cfg>" + elements + "</cfg>");
    }
    void luas_mode(const std::string& line) const { write(product_dir() + "/logs/luasmode.config", line + "\n"); }

    // The anti-malware layer's signed settings file with the document, the
    // crypto library installed and the PublicKey setting (after the other
    // settings elements given); the signature openssl made over it, empty
    // when it failed. The process that checks it still has to set up its
    // path tree (qx_path_init).
    std::string signed_json(const std::string& document, const std::string& other_settings) const {
        const std::string location = root_ / "/opt/Ostrel/Ostrel Lumeno Orbis";
        std::filesystem::create_directories(location);
        for (const char* f : {"luostrelcrypto.dll", "luostrelcrypto.dll.sig"})
            std::filesystem::copy_file(testpki::standin(f), location + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
        std::string body;
        std::istringstream in(testpki::read_file(testpki::dir() + "/jsonkey.pub.pem"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("-----", 0) != 0) body += line;
        settings(other_settings + "<PublicKey>" + body + "</PublicKey>");
        write(product_dir() + "/Kova Posture/kovaposture.json", document);
        testpki::OpensslCli cli;
        bool ok = false;
        std::string signature = cli.run_on(
            document, "dgst -sha256 -sign " + testpki::q(testpki::dir() + "/jsonkey.pem") + " -out {out} {in}", &ok);
        return ok ? signature : std::string();
    }

    // The facade is a process-wide singleton: the body runs in a child
    // process of its own, fills `text` for the parent and returns its failure
    // (empty on success), which fails the child.
    std::string in_child(const std::function<std::string(std::string&)>& body) const {
        const std::string out = root_ / "/child.out";
        std::remove(out.c_str());
        EXPECT_EXIT(
            {
                lktest::capture_log();  // the log's callback serves the thread that set it: ours now
                std::string text;
                std::string failure = body(text);
                lktest::write_file(out, text);
                if (!failure.empty()) {
                    std::fprintf(stderr, "%s\n", failure.c_str());
                    std::_Exit(1);
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        return lktest::read_file(out);
    }

    void in_child(const std::function<std::string()>& body) const {
        in_child([&](std::string&) { return body(); });
    }

    static bool logged(const std::string& text) {
        for (const auto& r : lktest::log_records())
            if (r.second == text) return true;
        return false;
    }

    lktest::LukovaRoot root_;
    const std::string journal_ = root_ / "/journal";
    const std::string waapi_fixture_ = root_ / "/waapi.json";
    const std::string oesis_fixture_ = root_ / "/oesis.json";
    const std::string luas_fixture_ = root_ / "/luas.json";

private:
    void write_fixture(const std::string& path, const std::string& members) {
        lktest::write_file(path, "{\"journal\": \"" + journal_ + "\"" + (members.empty() ? "" : ", ") + members + "}");
    }
};

}  // namespace opswat_test
