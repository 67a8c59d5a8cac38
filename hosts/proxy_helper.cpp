// lukovaproxy.exe <url>: the proxies for the URL as libproxy finds them from
// the configuration that http_proxy names ("wpad://" for automatic discovery
// or "pac+<script URL>"), one per line. Exit status 0 with at least one, 1
// when there is no configuration script to be had (libproxy itself would
// answer "direct" then, as it does for a script that says so).
//
// The agent starts it under an account without rights: a configuration
// script is code from the network and runs here, never in the agent.
#include <curl/curl.h>
#include <proxy.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

size_t count_bytes(char*, size_t size, size_t n, void* total) {
    *static_cast<size_t*>(total) += size * n;
    return *static_cast<size_t*>(total) > (1u << 20) ? 0 : size * n;
}

// The script at the URL answers (200, not empty, at most 1 MiB).
bool script_there(const std::string& url) {
    CURL* c = curl_easy_init();
    if (!c) return false;
    size_t total = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // http_proxy names the configuration, not a proxy
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
    long status = 0;
    const bool ok = curl_easy_perform(c) == CURLE_OK &&
                    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 && total > 0;
    curl_easy_cleanup(c);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* source = std::getenv("http_proxy");
    if (!source) return 2;
    const std::string config = source;
    std::string script;
    if (config == "wpad://")
        script = "http://wpad/wpad.dat";
    else if (config.rfind("pac+", 0) == 0)
        script = config.substr(4);
    else
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!script_there(script)) return 1;

    pxProxyFactory* factory = px_proxy_factory_new();
    if (!factory) return 1;
    char** proxies = px_proxy_factory_get_proxies(factory, argv[1]);
    int found = 0;
    for (int i = 0; proxies && proxies[i]; ++i) {
        std::printf("%s\n", proxies[i]);
        ++found;
    }
    px_proxy_factory_free_proxies(proxies);
    // The answer is out; the process ends here without freeing the factory:
    // that unloads the script engine while its own threads still run in it,
    // and the process would die of it now and then, its answer lost.
    if (std::fflush(stdout) != 0) std::_Exit(1);
    std::_Exit(found > 0 ? 0 : 1);
}
