// A test policy server's discovery side: the answers of "/auth/discovery"
// (plain HTTP), "/auth/status", "/auth/ng-discovery" and the provisioning
// path (TLS, with the test certificates of tests/libqxtransport/data) in the
// forms the agent meets, served by the scripted peer tests/peers/http_peer.py
// on a literal address of the test's own namespaces.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libqxtransport/http_peer.h"

namespace policytest {

// A JSON text literal, control characters escaped.
inline std::string js(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Answer {
    std::vector<std::string> lines;  // body lines, each ended by CR LF
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 200;
    std::string location;  // a Location header when not empty
};

// A node that the answer names, with the headers given.
inline Answer found(const std::string& node, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer a;
    a.lines = {"X-KOVA-PDP=" + node};
    a.headers = std::move(headers);
    return a;
}
// A legacy admission server.
inline Answer legacy(const std::string& name) { return Answer{{"X-Varlon-VOK=" + name}, {}, 200, ""}; }
// A server set up for the wisp agent.
inline Answer wisp() { return Answer{{"X-Varlon-WispAgent=yes", "X-KOVA-PDP=ignored.example"}, {}, 200, ""}; }
inline Answer redirect(const std::string& location) {
    Answer a;
    a.status = 302;
    a.location = location;
    return a;
}

inline std::string route(const Answer& a) {
    std::string body;
    for (const auto& l : a.lines) body += l + "\r\n";
    std::string headers = "[";
    bool first = true;
    auto add = [&](const std::string& n, const std::string& v) {
        headers += std::string(first ? "" : ", ") + "[" + js(n) + ", " + js(v) + "]";
        first = false;
    };
    if (!a.location.empty()) add("Location", a.location);
    for (const auto& [n, v] : a.headers) add(n, v);
    headers += "]";
    return "{\"status\": " + std::to_string(a.status) + ", \"headers\": " + headers + ", \"body\": " + js(body) + "}";
}

// The configuration of a peer on host:port (TLS with the named test
// certificate when `cert` is not empty) answering the paths.
inline std::string config(const std::string& host, int port, const std::string& cert,
                          const std::map<std::string, Answer>& paths) {
    std::string routes = "{";
    bool first = true;
    for (const auto& [path, answer] : paths) {
        routes += std::string(first ? "" : ", ") + js(path) + ": " + route(answer);
        first = false;
    }
    routes += "}";
    std::string tls;
    if (!cert.empty())
        tls = ", \"tls\": {\"cert\": " + js(httptest::cert(cert)) + ", \"key\": " + js(httptest::cert_key(cert)) + "}";
    return "{\"host\": " + js(host) + ", \"port\": " + std::to_string(port) + tls + ", \"routes\": " + routes + "}";
}

// A first-stage server: "/auth/discovery" over plain HTTP on port 80.
inline std::string discovery(const std::string& host, const Answer& answer,
                             std::map<std::string, Answer> more = {}) {
    more["/auth/discovery"] = answer;
    return config(host, 80, "", more);
}

// A node's status paths over TLS on its posture port.
inline std::string node(const std::string& host, const std::map<std::string, Answer>& paths, int port = 8905,
                        const std::string& cert = "untrusted") {
    return config(host, port, cert, paths);
}

}  // namespace policytest
