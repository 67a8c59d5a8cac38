// The agent link with real peers: in the agent service, a program under the
// posture process's file name beside the test (peers/frame_peer.cpp, signed
// as the product's) connects, asks for the elevated posture process and a
// usage record, and sends what the service must not take; in the posture
// process, the module as a client of a listener of the test.
#include "mod_agent/ModuleAgent.h"

#include <sys/wait.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "libtavcommon/AgentUtils.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "mod_ui/ModuleUI.h"
#include "module/PostureLauncher.h"
#include "platform/sig.h"
#include "support/link_harness.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/payloads.h"
#include "support/open_stage.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

using lklink::Peer;

// The service takes only the posture program beside it (this test program,
// which runs from a folder open to other accounts: main, below).
const std::string kFramePeer = lktest::own_folder() + "/lukovaposture.exe";
const char* const FRAME_PEER = kFramePeer.c_str();

const std::string kPort = std::to_string(60014);

using lktest::encoded;

std::string send(uint32_t type, const std::string& payload = "")
{
    return "send " + std::to_string(type) + " " + lklink::hex(payload);
}

std::vector<std::string> posture_peer(int uid = -1)
{
    std::vector<std::string> argv;
    if (uid >= 0)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                "--clear-groups"};
    argv.push_back(FRAME_PEER);
    argv.push_back("peer");
    return argv;
}

class AgentLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::sig::set_trust_dir(testpki::trust_dir());
        product_ = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
        std::filesystem::create_directories(product_ + "/Kova Posture");
        SetServerTrusted(true);
    }
    void TearDown() override
    {
        if (loop_ && !loop_->wait_ended(std::chrono::milliseconds(0)))
            loop_->call([] {
                if (posture_process_id(true))
                    terminate_posture(true);
                return 0;
            });
        loop_.reset();
        role_.reset();
        plat::sig::set_trust_dir("");
    }

    void settings(const std::string& elements)
    {
        lktest::write_file(product_ + "/Kova Posture/KovaPostureCFG.xml", "<cfg>" + elements + "</cfg>");
    }

    void make(int run_mode)
    {
        role_ = std::make_unique<lklink::TestRole>(
            run_mode, std::initializer_list<std::pair<int, Module*>>{{SLOT_AGENT, new ModuleAgent()}},
            std::set<uint32_t>{TAV_MODULE_SM, TAV_MODULE_UI, TAV_MODULE_NETWORK});
        loop_ = std::make_unique<lklink::LoopThread>();
    }
    int start(int run_mode)
    {
        make(run_mode);
        return loop_->call([&] {
            lktest::capture_log();
            return role_->start()[SLOT_AGENT];
        });
    }

    bool logged(uint32_t level, const std::string& text)
    {
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    lktest::LukovaRoot root_;
    std::string product_;
    std::unique_ptr<lklink::TestRole> role_;
    std::unique_ptr<lklink::LoopThread> loop_;
};

TEST_F(AgentLinkTest, TheFirstConnectionStartsTheVlanMonitorAndTheLastOneGoneStopsIt)
{
    ASSERT_EQ(start(5), 0);
    Peer a(posture_peer()), b(posture_peer());
    ASSERT_EQ(a.ask("connect " + kPort), "ok");
    ASSERT_EQ(role_->wait_for(MSG_PP_IPC_CONNECTED).type, MSG_PP_IPC_CONNECTED);
    ASSERT_EQ(b.ask("connect " + kPort), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return loop_->call([] { return agent_ipc_connection_count(); }) == 2; }));
    ASSERT_EQ(a.ask("close"), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return loop_->call([] { return agent_ipc_connection_count(); }) == 1; }));
    EXPECT_TRUE(role_->seen(MSG_PP_IPC_DISCONNECTED).empty());
    ASSERT_EQ(b.ask("close"), "ok");
    EXPECT_EQ(role_->wait_for(MSG_PP_IPC_DISCONNECTED).type, MSG_PP_IPC_DISCONNECTED);
    EXPECT_EQ(role_->seen(MSG_PP_IPC_CONNECTED).size(), 1u);
    EXPECT_EQ(role_->seen(MSG_PP_IPC_DISCONNECTED).size(), 1u);
}

TEST_F(AgentLinkTest, ThePostureProcessAsksForTheElevatedProcessAndUsageRecords)
{
    ASSERT_EQ(start(5), 0);
    Peer posture(posture_peer());
    ASSERT_EQ(posture.ask("connect " + kPort), "ok");

    ASSERT_EQ(posture.ask(send(MSG_PA_START_POSTURE_ELEVATED)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return loop_->call([] { return posture_process_id(true); }) != 0; }));
    const pid_t elevated = static_cast<pid_t>(loop_->call([] { return posture_process_id(true); }));
    EXPECT_EQ(lktest::started_cmdline(elevated),
              (std::vector<std::string>{FRAME_PEER, "--fullposture", "--elevated"}));
    ASSERT_EQ(posture.ask(send(MSG_PA_STOP_POSTURE_ELEVATED)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return loop_->call([] { return posture_process_id(true); }) == 0; }, 10000));
    EXPECT_FALSE(lktest::alive(elevated) && lktest::stat_field(elevated, 3) != "Z");

    const std::string folder = product_ + "/Feedwell/moduledata";
    std::filesystem::create_directories(folder);
    TavMsgPhoneHomeData record;
    record.strFilename = folder + "/kovaposture.cef";
    record.strData = "d5:countsi3ee";
    ASSERT_EQ(posture.ask(send(MSG_PA_COPY_PHONEHOME_DATA, encoded(record))), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return lktest::read_file(record.strFilename) == record.strData; }));

    // While the policy server is not trusted, no elevated process is started.
    loop_->call([] {
        SetServerTrusted(false);
        return 0;
    });
    ASSERT_EQ(posture.ask(send(MSG_PA_START_POSTURE_ELEVATED)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return logged(QX_LOG_ERROR, "Unsupported message received MSG_PA_START_POSTURE_ELEVATED"); }));
    EXPECT_EQ(loop_->call([] { return posture_process_id(true); }), 0u);
    // The user posture process is told, so that the work it has for the
    // elevated process ends.
    EXPECT_EQ(role_->wait_for(MSG_EP_LOST).type, MSG_EP_LOST);
    EXPECT_EQ(role_->seen(MSG_EP_LOST).size(), 1u);
}

TEST_F(AgentLinkTest, TheServiceTakesOnlyTheRequestsOfThePostureProcess)
{
    ASSERT_EQ(start(5), 0);
    Peer posture(posture_peer());
    ASSERT_EQ(posture.ask("connect " + kPort), "ok");
    ASSERT_EQ(role_->wait_for(MSG_PP_IPC_CONNECTED).type, MSG_PP_IPC_CONNECTED);
    role_->clear();
    // A download into any file, an address release, the end of the service:
    // none of them is the posture process's to ask for here.
    TavMsgHttpRequest download;
    download.url = "http://127.0.0.1:1/x";
    download.method = "get";
    download.path = "/etc/passwd";
    TavMsgIpConfigRequest release;
    for (const auto& [type, payload] : std::vector<std::pair<uint32_t, std::string>>{
             {MSG_PN_HTTP_REQUEST, encoded(download)},
             {MSG_SN_HTTP_REQUEST, encoded(download)},
             {MSG_SA_IPCONFIG_REQ, encoded(release)},
             {MSG_SP_RECYCLE_POSTURE, "terminate"},
             {MSG_PS_CHK_DONE, ""}})
        ASSERT_EQ(posture.ask(send(type, payload)), "ok");
    ASSERT_EQ(posture.ask(send(MSG_PA_STOP_POSTURE_ELEVATED)), "ok");
    ASSERT_EQ(role_->wait_for(MSG_PA_STOP_POSTURE_ELEVATED).type, MSG_PA_STOP_POSTURE_ELEVATED);
    EXPECT_EQ(role_->all().size(), 1u);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Dropped MSG_PN_HTTP_REQUEST (0x0a270001) received on the agent link: not a "
                                     "message of its direction"));
}

TEST_F(AgentLinkTest, PeersOfOtherProgramsAndAccountsAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(lktest::private_run());
    lktest::logind_session(nullptr, 0);
    ASSERT_EQ(start(5), 0);
    {
        Peer python(lklink::python_peer());  // root, but not the posture process
        ASSERT_EQ(python.ask("connect " + kPort), "ok");
        ASSERT_EQ(python.ask("send_raw " + std::to_string(MSG_PA_STOP_POSTURE_ELEVATED)), "ok");
        EXPECT_EQ(python.ask("recv 3000"), "eof");
    }
    {
        Peer other(posture_peer(65534));  // the posture process, of a user not logged on
        ASSERT_EQ(other.ask("connect " + kPort), "ok");
        EXPECT_EQ(other.ask("recv 3000"), "eof");
    }
    EXPECT_TRUE(role_->all().empty());
    EXPECT_EQ(loop_->call([] { return agent_ipc_connection_count(); }), 0u);
}

// A process of the session's user that runs the posture program with
// something of that user's own in it is not the posture process.
TEST_F(AgentLinkTest, AUsersPostureProgramIsTakenOnlyWhenNothingOfTheUserIsInIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(lktest::private_run());
    lktest::logind_session("1", 65534);
    ASSERT_EQ(start(5), 0);
    lktest::OpenStage stage;
    const std::string library = stage.path() + "/mine.so";
    std::filesystem::copy_file(PRELOAD_PROBE, library);
    ASSERT_EQ(chown(library.c_str(), 65534, 65534), 0);
    const struct {
        const char* name;
        std::vector<std::string> before;  // between setpriv and the program
        const char* why;                  // of the refusal; empty: taken
    } cases[] = {
        {"a library of the user preloaded",
         {"/usr/bin/env", "LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"},
         "(executable mapping of " },
        {"traced", {"/usr/bin/strace", "-qq", "-o", "/dev/null"}, "(traced)"},
        {"the program alone", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        role_->clear();
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), c.before.begin(), c.before.end());
        argv.push_back(FRAME_PEER);
        argv.push_back("peer");
        Peer peer(argv);
        ASSERT_EQ(peer.ask("connect " + kPort), "ok");
        ASSERT_EQ(peer.ask(send(MSG_PA_STOP_POSTURE_ELEVATED)), "ok");
        if (*c.why) {
            EXPECT_EQ(peer.ask("recv 3000"), "eof");
            EXPECT_TRUE(loop_->call([&] { return lktest::logged_with(QX_LOG_ERROR, c.why); }));
            EXPECT_TRUE(role_->all().empty());
        } else {
            EXPECT_EQ(role_->wait_for(MSG_PA_STOP_POSTURE_ELEVATED).type, MSG_PA_STOP_POSTURE_ELEVATED);
        }
    }
}

// Idle processes holding descriptors, as a busy machine has them; they make a
// look through every process's descriptors as costly as it is there.
class Crowd {
public:
    Crowd(int count, int descriptors)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close_range(3, ~0u, 0);
                for (int fd = 0; fd < descriptors; ++fd)
                    open("/dev/null", O_RDONLY);
                for (;;)
                    pause();
            }
            m_pids.push_back(pid);
        }
    }
    ~Crowd()
    {
        for (pid_t pid : m_pids)
            kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

// Another account's flood of connections to the agent link costs the
// service so little that the user interface is still answered at once, and
// the refusals fill no log.
TEST_F(AgentLinkTest, AFloodOfRefusedConnectionsLeavesTheServiceResponsive)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(lktest::private_run());
    lktest::logind_session(nullptr, 0);  // nobody logged on: only root is taken
    role_ = std::make_unique<lklink::TestRole>(
        5, std::initializer_list<std::pair<int, Module*>>{{SLOT_UI, new ModuleUI()}, {SLOT_AGENT, new ModuleAgent()}},
        std::set<uint32_t>{TAV_MODULE_SM, TAV_MODULE_NETWORK, TAV_MODULE_POSTURE});
    loop_ = std::make_unique<lklink::LoopThread>();
    ASSERT_EQ(loop_->call([&] {
        lktest::capture_log();
        const auto results = role_->start();
        return results[SLOT_UI] + results[SLOT_AGENT];
    }),
              0);
    Crowd crowd(400, 200);

    Peer ui(lklink::python_peer());
    ASSERT_EQ(ui.ask("connect 60010"), "ok");
    ASSERT_EQ(lklink::parse_frame(ui.ask("recv 5000")).type, MSG_SU_PREF_LIST);

    // Connections started as fast as they go, 4 at a time (within the
    // listener's backlog), for four seconds; it counts the ones the service
    // closed within half a second.
    const std::string flood =
        "import select, socket, time\n"
        "end = time.time() + 4\n"
        "n = closed = 0\n"
        "while time.time() < end:\n"
        "    socks = []\n"
        "    for _ in range(4):\n"
        "        s = socket.socket()\n"
        "        s.setblocking(False)\n"
        "        s.connect_ex(('127.0.0.1', 60014))\n"
        "        socks.append(s)\n"
        "    waiting = list(socks)\n"
        "    deadline = time.time() + 0.5\n"
        "    while waiting and time.time() < deadline:\n"
        "        ready = select.select(waiting, [], [], max(0, deadline - time.time()))[0]\n"
        "        for s in ready:\n"
        "            waiting.remove(s)\n"
        "            try:\n"
        "                closed += s.recv(1) == b''\n"
        "            except OSError:\n"
        "                closed += 1\n"
        "    for s in socks:\n"
        "        s.close()\n"
        "    n += 4\n"
        "    if n == 256:\n"
        "        print('flooding', flush=True)\n"
        "print('done', n, closed, flush=True)\n";
    Peer flooder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                  flood});
    ASSERT_EQ(flooder.ask(""), "flooding");
    std::vector<double> answers;
    for (int i = 0; i < 5; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(ui.ask("send " + std::to_string(MSG_US_NEW_CONNECTION) + R"( TavMsgLocale {"m_strLocale":"en"})"),
                  "ok");
        ASSERT_EQ(lklink::parse_frame(ui.ask("recv 5000")).type, MSG_SU_PREF_LIST);
        answers.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    }
    const std::string done = flooder.ask("", std::chrono::seconds(20));
    int tried = 0, closed = 0;
    ASSERT_EQ(sscanf(done.c_str(), "done %d %d", &tried, &closed), 2) << done;
    // Each refusal is cheap: thousands of them in those seconds.
    EXPECT_GE(closed, 1000) << "of " << tried;
    std::sort(answers.begin(), answers.end());
    EXPECT_LT(answers.back(), 100.0) << "the slowest answer, in ms";
    const size_t refusals = loop_->call([] {
        size_t n = 0;
        for (const auto& r : lktest::log_records())
            n += r.second.find("Refused") != std::string::npos;
        return n;
    });
    EXPECT_GT(refusals, 0u);
    EXPECT_LE(refusals, 2u * IPC_REFUSALS_LOGGED);
}

// Usage records land in the usage-data folder within a count and a size.
TEST_F(AgentLinkTest, UsageRecordsStayWithinTheirCaps)
{
    ASSERT_EQ(start(5), 0);
    Peer posture(posture_peer());
    ASSERT_EQ(posture.ask("connect " + kPort), "ok");
    const std::string folder = product_ + "/Feedwell/moduledata";
    std::filesystem::create_directories(folder);
    const auto store = [&](const std::string& name, size_t size) {
        TavMsgPhoneHomeData record;
        record.strFilename = folder + "/" + name;
        record.strData = std::string(size, 'x');
        EXPECT_EQ(posture.ask(send(MSG_PA_COPY_PHONEHOME_DATA, encoded(record))), "ok");
        // A message after it tells when it has been handled.
        EXPECT_EQ(posture.ask(send(MSG_PA_STOP_POSTURE_ELEVATED)), "ok");
        role_->wait_for(MSG_PA_STOP_POSTURE_ELEVATED);
        loop_->call([] { return 0; });  // after the module's turn
        role_->clear();
        return std::filesystem::exists(record.strFilename) && std::filesystem::file_size(record.strFilename) == size;
    };
    const size_t mib = 1024 * 1024;
    EXPECT_TRUE(store("one.cef", mib - 16));
    EXPECT_TRUE(store("two.cef", mib - 16));
    EXPECT_FALSE(store("three.cef", mib - 16));  // over the size
    EXPECT_TRUE(loop_->call([&] {
        return lktest::logged_with(QX_LOG_ERROR, "Refused to write " + folder + "/three.cef: the usage-data folder");
    }));
    EXPECT_TRUE(store("one.cef", 100));  // a record replaced counts once
    EXPECT_TRUE(store("three.cef", 100));
    EXPECT_TRUE(store("four.cef", 100));
    EXPECT_FALSE(store("five.cef", 100));  // over the count
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 4);
}

TEST_F(AgentLinkTest, ServiceRequestsOfTheStateMachinesAndProfileChanges)
{
    settings("<StealthMode>0</StealthMode>");
    ASSERT_EQ(start(5), 0);
    // An address refresh that does not decode is not answered; one for an
    // adapter the machine does not have fails.
    loop_->post(TavMsg(MSG_SA_IPCONFIG_REQ, "junk"));
    TavMsgIpConfigRequest request;
    request.mac = "02:00:00:00:00:01";
    loop_->post(TavMsg(MSG_SA_IPCONFIG_REQ, encoded(request)));
    EXPECT_EQ(role_->wait_for(MSG_AS_IPCONFIG_RESP).payload, "failure");
    EXPECT_EQ(role_->seen(MSG_AS_IPCONFIG_RESP).size(), 1u);

    // The settings file saved as editors do (a new file renamed over it):
    // both switches changed in one save, then neither, then one.
    const std::string cfg = product_ + "/Kova Posture/KovaPostureCFG.xml";
    const auto save = [&](const std::string& elements) {
        lktest::write_file(cfg + ".new", "<cfg>" + elements + "</cfg>");
        std::filesystem::rename(cfg + ".new", cfg);
    };
    save("<StealthMode>1</StealthMode><EnableRescanButton>1</EnableRescanButton>");
    const TavMsg first = role_->wait_for(MSG_AU_PROFILE_CHANGED);
    save("<StealthMode>1</StealthMode><EnableRescanButton>1</EnableRescanButton><LogTrace>1</LogTrace>");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(role_->seen(MSG_AU_PROFILE_CHANGED).size(), 1u);
    save("<StealthMode>1</StealthMode><EnableRescanButton>0</EnableRescanButton>");
    const TavMsg second = role_->wait_for(MSG_AU_PROFILE_CHANGED, 2);
    TavMsgProfileStatus a, b;
    ASSERT_EQ(a.Decode(first.payload), 0);
    ASSERT_EQ(b.Decode(second.payload), 0);
    EXPECT_EQ(a.profileStatus, (std::vector<int32_t>{9, 11}));
    EXPECT_EQ(b.profileStatus, (std::vector<int32_t>{11}));

    loop_->call([] {
        ModuleAgent::vpnStateChangeCallback(nullptr);
        return 0;
    });
    EXPECT_EQ(role_->wait_for(MSG_NS_KITE_RESTART_SEARCH).payload, "");
}

// ---- the posture process's end ----------------------------------------------------

// The lowest descriptor number not in use.
int first_free_fd()
{
    int fd = 0;
    while (fcntl(fd, F_GETFD) != -1)
        ++fd;
    return fd;
}

// The sanitizer's check of a virtual call probes memory through a pipe,
// which a process without a free descriptor cannot make.
__attribute__((no_sanitize("vptr"))) int initialize_module(Module* module)
{
    return module->initialize();
}

TEST_F(AgentLinkTest, ThePostureProcessKeepsOneMessageWhileItCannotConnect)
{
    Peer service(lklink::python_peer());
    ASSERT_EQ(service.ask("listen " + kPort), "ok");
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // No descriptor is left for a socket: the connection cannot even start,
    // at set-up and at the first message; the second message's attempt
    // gets under way and replaces the first.
    make(3);
    const int started = loop_->call([&] {
        lktest::capture_log();
        role_->route();
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(first_free_fd());
        setrlimit(RLIMIT_NOFILE, &none);
        const int result = initialize_module(role_->slot(SLOT_AGENT));
        agent_ipc_send(TavMsg(MSG_PA_STOP_POSTURE_ELEVATED, "first"));
        setrlimit(RLIMIT_NOFILE, &saved);
        agent_ipc_send(TavMsg(MSG_PA_START_POSTURE_ELEVATED, "second"));
        return result;
    });
    EXPECT_EQ(started, 1);
    ASSERT_EQ(service.ask("accept 5000"), "ok");
    EXPECT_EQ(service.ask("recv 5000"), "frame " + std::to_string(MSG_PA_START_POSTURE_ELEVATED) + " - " +
                                            lklink::hex("second"));
    EXPECT_EQ(service.ask("quiet 500"), "quiet");
    EXPECT_TRUE(logged(QX_LOG_INFO, "Try to connect to the service again."));

    // Later messages go straight out; what the service sends is not taken.
    loop_->post(TavMsg(MSG_PA_COPY_PHONEHOME_DATA, "third"));
    EXPECT_EQ(lklink::parse_frame(service.ask("recv 5000")).type, MSG_PA_COPY_PHONEHOME_DATA);
    role_->clear();
    ASSERT_EQ(service.ask("send_raw " + std::to_string(MSG_SA_IPCONFIG_REQ)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] {
        return logged(QX_LOG_ERROR, "Dropped MSG_SA_IPCONFIG_REQ (0x0b090001) received on the agent link: not a "
                                    "message of its direction");
    }));
    EXPECT_TRUE(role_->all().empty());

    // Without the service the posture process ends.
    ASSERT_EQ(service.ask("close"), "ok");
    EXPECT_TRUE(loop_->wait_ended());
}

}  // namespace

int main(int argc, char** argv)
{
    // Posture peers of another account run the program beside this one.
    lktest::run_from_open_stage(argv, {"lukovaposture.exe", "lukovaposture.exe.sig",
                                       LUKOVA_BINARY_DIR "/standins/bin/libluruntime.so"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
