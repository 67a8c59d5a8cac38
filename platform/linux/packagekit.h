// PackageKit transactions over sd-bus, for the update agent.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/update_agent.h"

namespace plat::upd::pk {

constexpr const char* kName = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kRoot = "org.freedesktop.PackageKit";
constexpr const char* kOffline = "org.freedesktop.PackageKit.Offline";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// PackageKit's numbers (pk-enum): update kinds, exits, errors, restarts.
enum : uint32_t {
    kInfoLow = 3,
    kInfoImportant = 7,
    kInfoSecurity = 8,
    kExitSuccess = 1,
    kExitCancelled = 3,
    kErrorNotAuthorized = 48,
    kRestartSystem = 4,
    kRestartSecuritySystem = 6,
};
// Filter and transaction-flag bit fields: 1 << the enum's number.
constexpr uint64_t kFilterNone = 1u << 1;
constexpr uint64_t kFlagOnlyTrusted = 1u << 1;
constexpr uint64_t kFlagOnlyDownload = 1u << 3;

struct Package {
    uint32_t info = 0;
    std::string id;
    std::string summary;
};

// What one transaction said until it finished.
struct Outcome {
    uint32_t exit = 0;
    uint32_t error = 0;
    std::string errorDetails;
    std::vector<Package> packages;
    bool restartSystem = false;
};

// Appends the method's arguments to the call.
using Arguments = std::function<int(sd_bus_message*)>;

// Creates a transaction, calls `method` on it and follows its signals until
// Finished. kOk when the transaction finished with success; otherwise the
// failure (a refused call kAccessDenied, an error code kPackageKitError | e,
// PackageKit gone kNoService, an abort kAbort). `abort` may be set by
// another thread.
hresult run(sd_bus* bus, const char* method, const Arguments& args, Outcome& out,
            const std::atomic<bool>* abort = nullptr);

// The unique name of PackageKit's owner; false when it is not on the bus.
bool owner(sd_bus* bus, std::string& unique);

// A property of the root or the offline interface.
bool string_property(sd_bus* bus, const char* iface, const char* name, std::string& out);
bool bool_property(sd_bus* bus, const char* iface, const char* name, bool& out);

// The update's title from its package id and summary.
std::string title(const std::string& id, const std::string& summary);
// An update kind as the update checks name severities.
std::string severity(uint32_t info);

}  // namespace plat::upd::pk
