// Automatic proxy discovery (WPAD) and proxy configuration scripts (PAC),
// answered by libproxy in a process of its own: the script is code found
// through the network, so it never runs inside the agent. The resolver
// process is the product's "lukovaproxy.exe" beside the running program,
// checked as the maker's before it is started, and runs under an account
// without rights (nobody) when the caller is root.
#pragma once

#include <string>
#include <vector>

namespace qxt {

// Where the proxy configuration comes from: automatic discovery through the
// network ("wpad://"), or the script at a URL ("pac+" followed by the URL).
std::string proxy_source_autodetect();
std::string proxy_source_script(const std::string& url);

// The proxies for the URL from that source, in the order to try, each
// "direct://" or "http://host:port". False when the resolver could not be
// started, found no configuration, ended badly or took longer than 15 s.
bool resolve_proxies(const std::string& url, const std::string& source, std::vector<std::string>* proxies);

}  // namespace qxt
