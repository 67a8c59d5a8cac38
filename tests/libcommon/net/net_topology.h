// Helpers of the network tests: a private mount and host-name namespace (so
// that the DHCP client, the name resolver and "ip netns" touch only files of
// the test), shell commands for building interfaces and peers, and the JSON
// answers of "ip -j" as oracle.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace nettest {

inline int sh(const std::string& command);

// Once per process, before any test: /run, /var/lib/dhcp and /etc/resolv.conf
// become private to the test's mount namespace.
inline bool isolate()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* dir : {"/run", "/var/lib/dhcp"})
        if (access(dir, F_OK) == 0 && mount("lktest", dir, "tmpfs", 0, "mode=0755") != 0)
            return false;
    // A fresh /tmp too; the source and build trees may lie beneath it (a
    // checkout in /tmp), so they are bound back from the old /tmp.
    const char* saved = "/run/lktest-old-tmp";
    if (mkdir(saved, 0700) != 0 || mount("/tmp", saved, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    if (mount("lktest", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return false;
    for (std::string tree : {std::string(LUKOVA_SOURCE_DIR), std::string(LUKOVA_BINARY_DIR)}) {
        if (tree.rfind("/tmp/", 0) != 0)
            continue;
        const std::string inside = tree.substr(4);
        if (sh("mkdir -p '" + tree + "'") != 0 ||
            mount((saved + inside).c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return false;
    }
    std::ofstream("/tmp/resolv.conf") << "";
    if (mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    return sethostname("lktest", 6) == 0;
}

inline int sh(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs every command; the first failing one fails the test.
inline bool run(const std::vector<std::string>& commands)
{
    for (const auto& c : commands) {
        if (sh(c + " >/tmp/cmd.out 2>&1") != 0) {
            std::ifstream in("/tmp/cmd.out");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ADD_FAILURE() << "command failed: " << c << "\n" << text;
            return false;
        }
    }
    return true;
}

inline std::string output(const std::string& command)
{
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        text.append(buffer, n);
    pclose(p);
    return text;
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

inline Json json(const std::string& command)
{
    return Json(cJSON_Parse(output(command).c_str()), &cJSON_Delete);
}

inline std::string str(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

inline long num(const cJSON* object, const char* key, long fallback = 0)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? static_cast<long>(item->valuedouble) : fallback;
}

}  // namespace nettest
