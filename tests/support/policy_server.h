// The test policy server, played by the scripted peer tests/peers/http_peer.py
// on literal addresses of the test's own namespaces, and the configurations
// that make it: the discovery answers of "/auth/discovery" (plain HTTP),
// "/auth/status", "/auth/ng-discovery" and the provisioning path, and the
// posture exchanges on the posture path (TLS, with the test certificates of
// tests/libqxtransport/data: "node" is trusted for the policy server's
// addresses, "node-rogue" is not).
//
// A route is the JSON text the peer takes (see http_peer.py): route(Answer)
// for one answer, sequence() for answers in turn, cases() for answers chosen
// by the request's form fields (the posture requests' "cm" kind), dropped()
// for a connection closed unanswered. server() puts routes on one or more
// listeners of one process, so that state (the place in a sequence) is
// shared between its ports.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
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
    double stall = 0;      // seconds of silence before the answer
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
    std::string stall;
    if (a.stall > 0) stall = ", \"stall_before_head\": " + std::to_string(a.stall);
    return "{\"status\": " + std::to_string(a.status) + ", \"headers\": " + headers + ", \"body\": " + js(body) +
           stall + "}";
}

// A posture exchange's answer: the attributes as the XML comments
// "<!--name=value-->", then the text (a policy, say).
inline Answer reply(const std::vector<std::pair<std::string, std::string>>& attributes, const std::string& text = "") {
    std::string body;
    for (const auto& [n, v] : attributes) body += "<!--" + n + "=" + v + "-->";
    Answer a;
    a.lines = {body + text};
    return a;
}

// The connection is closed without an answer: a transport failure.
inline std::string dropped() { return "{\"drop\": true}"; }

// Routes given one after the other; the last one stays.
inline std::string sequence(const std::vector<std::string>& routes) {
    std::string out = "{\"answers\": [";
    for (size_t i = 0; i < routes.size(); ++i) out += (i ? ", " : "") + routes[i];
    return out + "]}";
}

// The first case whose form fields all have the values given answers with
// its route; a case without fields matches every request.
using Case = std::pair<std::map<std::string, std::string>, std::string>;
inline std::string cases(const std::vector<Case>& list) {
    std::string out = "{\"cases\": [";
    for (size_t i = 0; i < list.size(); ++i) {
        std::string form = "{";
        bool first = true;
        for (const auto& [n, v] : list[i].first) {
            form += std::string(first ? "" : ", ") + js(n) + ": " + js(v);
            first = false;
        }
        out += std::string(i ? ", " : "") + "{\"form\": " + form + "}, \"route\": " + list[i].second + "}";
    }
    return out + "]}";
}

// One socket of a server: plain HTTP, or TLS with the named test certificate.
struct Listener {
    std::string host;
    int port;
    std::string cert;  // empty for plain HTTP
};

// One server process on the listeners, answering the paths (path -> route).
inline std::string server(const std::vector<Listener>& listeners, const std::map<std::string, std::string>& paths) {
    std::string out = "{\"listeners\": [";
    for (size_t i = 0; i < listeners.size(); ++i) {
        const Listener& l = listeners[i];
        out += std::string(i ? ", " : "") + "{\"host\": " + js(l.host) + ", \"port\": " + std::to_string(l.port);
        if (!l.cert.empty())
            out += ", \"tls\": {\"cert\": " + js(httptest::cert(l.cert)) + ", \"key\": " + js(httptest::cert_key(l.cert)) +
                   "}";
        out += "}";
    }
    out += "], \"routes\": {";
    bool first = true;
    for (const auto& [path, r] : paths) {
        out += std::string(first ? "" : ", ") + js(path) + ": " + r;
        first = false;
    }
    return out + "}}";
}

// The decoded value of a form field of a request body (or query), or
// nullopt when the field is absent.
inline std::optional<std::string> form_field(const std::string& form, const std::string& name) {
    size_t at = 0;
    while (at <= form.size()) {
        size_t end = form.find('&', at);
        if (end == std::string::npos) end = form.size();
        const std::string pair = form.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return out;
        }
        at = end + 1;
    }
    return std::nullopt;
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
