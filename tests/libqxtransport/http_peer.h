// The scripted HTTP server of tests/peers/http_peer.py, run as a child
// process on loopback, with what it saw read back from its log; and the
// test certificates made by data/make_certs.sh.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testpki.h"

extern char** environ;

namespace httptest {

struct SeenRequest {
    int conn = 0;
    int port = 0;    // of the listener that took it
    double t = 0;    // the peer's monotonic clock when it had come in, seconds
    int peer_uid = -1;  // the account owning the client's end (the kernel's socket table)
    std::string method, target, version, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name (any case); empty when absent.
    std::string header(const std::string& name) const
    {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return v;
        return {};
    }
    bool has_header(const std::string& name) const
    {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }
};

struct SeenConnection {
    int conn = 0;
    long bytes = 0;
    std::string tls_error;
    double t_accept = 0;  // the peer's monotonic clock, seconds
    double t_sent = 0;    // when the last answer had gone out; 0 for none
};

inline std::string from_hex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class HttpPeer {
public:
    // config: the JSON text of the server's configuration; netns: the network
    // namespace ("ip netns") to run it in, empty for the caller's own.
    explicit HttpPeer(const std::string& config, const std::string& netns = "")
    {
        const std::string config_path = dir_ / "config.json";
        log_path_ = dir_ / "log.jsonl";
        testpki::write_file(config_path, config);
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(LUKOVA_SOURCE_DIR) + "/tests/peers/http_peer.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, config_path, log_path_};
        if (!netns.empty())
            args.insert(args.begin(), {"/usr/bin/ip", "netns", "exec", netns});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the http peer");
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (!fgets(line, sizeof line, f) || sscanf(line, "port %d", &port_) != 1) {
            fclose(f);
            stop();
            throw std::runtime_error("the http peer did not start");
        }
        fclose(f);
    }
    ~HttpPeer() { stop(); }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<SeenRequest> requests() const
    {
        std::vector<SeenRequest> out;
        for_each_entry([&](cJSON* e) {
            if (cJSON_GetObjectItem(e, "closed"))
                return;
            SeenRequest r;
            r.conn = cJSON_GetObjectItem(e, "conn")->valueint;
            if (cJSON* p = cJSON_GetObjectItem(e, "port"))
                r.port = p->valueint;
            if (cJSON* t = cJSON_GetObjectItem(e, "t"))
                r.t = t->valuedouble;
            if (cJSON* u = cJSON_GetObjectItem(e, "peer_uid"))
                r.peer_uid = u->valueint;
            r.method = cJSON_GetObjectItem(e, "method")->valuestring;
            r.target = cJSON_GetObjectItem(e, "target")->valuestring;
            r.version = cJSON_GetObjectItem(e, "version")->valuestring;
            r.body = from_hex(cJSON_GetObjectItem(e, "body_hex")->valuestring);
            cJSON* h;
            cJSON_ArrayForEach(h, cJSON_GetObjectItem(e, "headers"))
                r.headers.emplace_back(cJSON_GetArrayItem(h, 0)->valuestring, cJSON_GetArrayItem(h, 1)->valuestring);
            out.push_back(std::move(r));
        });
        return out;
    }

    // Waits (up to 5 s) until `count` connections have ended.
    std::vector<SeenConnection> connections(size_t count = 1) const
    {
        std::vector<SeenConnection> out;
        for (int i = 0; i < 500; ++i) {
            out.clear();
            for_each_entry([&](cJSON* e) {
                if (!cJSON_GetObjectItem(e, "closed"))
                    return;
                SeenConnection c;
                c.conn = cJSON_GetObjectItem(e, "conn")->valueint;
                c.bytes = static_cast<long>(cJSON_GetObjectItem(e, "bytes")->valuedouble);
                cJSON* err = cJSON_GetObjectItem(e, "tls_error");
                if (cJSON_IsString(err))
                    c.tls_error = err->valuestring;
                if (cJSON* t = cJSON_GetObjectItem(e, "t_accept"); cJSON_IsNumber(t))
                    c.t_accept = t->valuedouble;
                if (cJSON* t = cJSON_GetObjectItem(e, "t_sent"); cJSON_IsNumber(t))
                    c.t_sent = t->valuedouble;
                out.push_back(c);
            });
            if (out.size() >= count)
                break;
            usleep(10000);
        }
        return out;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    template <class F>
    void for_each_entry(F f) const
    {
        std::ifstream in(log_path_);
        std::string line;
        while (std::getline(in, line)) {
            cJSON* e = cJSON_Parse(line.c_str());
            if (!e)
                continue;
            f(e);
            cJSON_Delete(e);
        }
    }

    testpki::TempDir dir_;
    std::string log_path_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The test certificates, made once per test program.
inline const std::string& cert_dir()
{
    static testpki::TempDir dir;
    static const bool made = [] {
        return testpki::run("sh " + testpki::q(std::string(LUKOVA_SOURCE_DIR) + "/tests/libqxtransport/data/make_certs.sh") + " " +
                            testpki::q(dir.path)) == 0;
    }();
    if (!made)
        throw std::runtime_error("make_certs.sh failed");
    return dir.path;
}
inline std::string cert(const std::string& name) { return cert_dir() + "/" + name + ".pem"; }
inline std::string cert_key(const std::string& name) { return cert_dir() + "/" + name + ".key"; }

// The client trusts the test authority only.
inline void trust_test_ca()
{
    setenv("SSL_CERT_FILE", cert("ca").c_str(), 1);
    setenv("SSL_CERT_DIR", (cert_dir() + "/no-such-dir").c_str(), 1);
}

// SHA-1 (or another digest) of a certificate as `openssl x509 -fingerprint` gives it, without colons.
inline std::string openssl_fingerprint(const std::string& pem, const std::string& digest = "sha1")
{
    FILE* p = popen(("openssl x509 -noout -fingerprint -" + digest + " -in " + testpki::q(pem)).c_str(), "r");
    char line[256] = {};
    if (!p || !fgets(line, sizeof line, p))
        throw std::runtime_error("openssl x509 failed");
    pclose(p);
    std::string text = line;
    text = text.substr(text.find('=') + 1);
    std::string out;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

// A JSON text literal.
inline std::string js(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace httptest
