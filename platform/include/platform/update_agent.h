// The update agent: the automatic-update settings and the search, download
// and installation of missing software updates.
//
// Search, download and installation are PackageKit's, on the system bus
// (org.freedesktop.PackageKit, the bus DBUS_SYSTEM_BUS_ADDRESS names, else the
// system's): every operation is one PackageKit transaction, followed through
// its Package, ErrorCode, RequireRestart and Finished signals, and only
// signals of the daemon that owns PackageKit's name are heard. A wait ends
// with the transaction or when PackageKit leaves the bus.
//
// The automatic-update level is APT's periodic settings, kept in a drop-in of
// ours, etc/apt/apt.conf.d/99lukova-auto-updates under the machine root:
//   1 disabled                    lists, downloads and upgrades all off
//   2 notify before download      package lists updated daily
//   3 notify before installation  lists updated and upgrades downloaded
//   4 scheduled installation      unattended upgrades as well
// The level read is the one APT itself ends up with from all its files (as
// apt-config dumps them; our drop-in alone when apt-config cannot be run), so
// a level the distribution's own files set (20auto-upgrades) counts as
// configured; none of the three keys set anywhere is level 0, not configured.
// The settings are read-only when that folder or the file cannot be written.
//
// Results are HRESULT numbers as the update remediations log and compare
// them: 0 success, negative a failure. A PackageKit error code e becomes
// kPackageKitError | e, a call refused by PackageKit's policy kAccessDenied.
//
// Nothing here is tied to a thread, but each object keeps its own bus
// connection and is used by the thread that made it; the asynchronous search
// runs its transaction on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace plat::upd {

using hresult = int32_t;

constexpr hresult kOk = 0;
constexpr hresult kFail = static_cast<hresult>(0x80004005);          // E_FAIL
constexpr hresult kAbort = static_cast<hresult>(0x80004004);         // E_ABORT
constexpr hresult kPointer = static_cast<hresult>(0x80004003);       // E_POINTER
constexpr hresult kInvalidArg = static_cast<hresult>(0x80070057);    // E_INVALIDARG
constexpr hresult kAccessDenied = static_cast<hresult>(0x80070005);  // E_ACCESSDENIED
constexpr hresult kFileNotFound = static_cast<hresult>(0x80070002);  // no such program
constexpr hresult kNoService = static_cast<hresult>(0x80070422);     // PackageKit not on the bus
constexpr hresult kPackageKitError = static_cast<hresult>(0x80240000);

// The version the update checks are given when PackageKit answers on the bus,
// and the one when it does not: PackageKit's own numbering (1.x) means
// nothing to them.
constexpr const char* kAgentVersion = "5.4.3790.1000";
constexpr const char* kNoAgentVersion = "0.0.0.0";

// The notification levels of automatic updates.
enum NotificationLevel : int {
    kNotConfigured = 0,
    kDisabled = 1,
    kNotifyBeforeDownload = 2,
    kNotifyBeforeInstallation = 3,
    kScheduledInstallation = 4,
};

// Per-update outcomes of a download or an installation.
enum OperationResult : int {
    kNotStarted = 0,
    kInProgress = 1,
    kSucceeded = 2,
    kSucceededWithErrors = 3,
    kFailed = 4,
    kAborted = 5,
};

// One missing update as a search lists it.
struct UpdateInfo {
    std::string id;        // PackageKit's package id, "name;version;arch;data"
    std::string title;     // "summary (name version)", or "name version"
    std::string severity;  // "Critical", "Important", "Low" or "" (none)
    bool autoSelect = false;  // a security or an important update
};

// An open connection to the system bus; false from ok() when there is none.
class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    bool ok() const { return bus_ != nullptr; }
    sd_bus* get() const { return bus_; }

private:
    sd_bus* bus_ = nullptr;
};

// The automatic-update service and its settings. The constructor reads the
// settings; setNotificationLevel changes them only in memory, save writes
// them, refresh reads them again.
class AutoUpdates {
public:
    AutoUpdates();
    // Created only with a bus to reach PackageKit on (kNoService otherwise).
    hresult create();

    // Enabled: PackageKit answers on the bus or the bus can start it.
    hresult serviceEnabled(bool& enabled);
    // Asks the bus to start PackageKit.
    hresult enableService();
    hresult notificationLevel(int& level) const;
    hresult setNotificationLevel(int level);
    hresult readOnly(bool& readOnly) const;
    hresult save();
    hresult refresh();
    // A detection: the package lists refreshed, then a search for updates.
    hresult detectNow();

private:
    std::unique_ptr<Bus> bus_;
    int level_ = kNotConfigured;
};

// The drop-in's path under the machine root.
std::string autoUpdateSettingsPath();

// A search started by UpdateSession::beginSearch; endSearch collects it.
class SearchJob {
public:
    ~SearchJob();
    // Asks a search that still runs to stop; it then ends with kAbort.
    void requestAbort();

private:
    friend class UpdateSession;
    std::thread worker_;
    std::atomic<bool> abort_{false};
    std::atomic<bool> done_{false};
    hresult hr_ = kFail;
    std::vector<UpdateInfo> updates_;
};

class UpdateSession {
public:
    UpdateSession();
    // kNoService when there is no system bus.
    hresult create();

    // Kept and logged: PackageKit has one source, the system's repositories.
    void setServerSelection(int selection);
    int serverSelection() const { return serverSelection_; }

    // The missing updates. `criteria` is the update agent's search text; the
    // only search there is here is for updates not installed.
    hresult search(const std::string& criteria, std::vector<UpdateInfo>& updates);
    // The same on a thread of its own; onComplete is called on that thread
    // once the search has ended.
    hresult beginSearch(const std::string& criteria, std::function<void()> onComplete,
                        std::shared_ptr<SearchJob>& job);
    // Waits for the job's thread, then gives its outcome.
    hresult endSearch(SearchJob& job, std::vector<UpdateInfo>& updates);

    // Downloads each update for a later installation, one transaction each:
    // a code per update. A failure answer only when nothing could be asked.
    hresult download(const std::vector<UpdateInfo>& updates, std::vector<int>& codes);
    // Installs the updates in one transaction: a code per update and whether
    // the system must restart.
    hresult install(const std::vector<UpdateInfo>& updates, std::vector<int>& codes, bool& rebootRequired);

    // The wizard: the desktop's own update program, run by `launch` for the
    // user to install the updates with; `launch` answers once the program
    // has ended. Then an update that a new search no longer lists, or that
    // is prepared for installation at the next start, counts as installed,
    // and a restart is required when updates wait for it or the system says
    // so (run/reboot-required). kFileNotFound when no such program exists.
    using Launcher = std::function<hresult(const std::string& program, const std::string& arguments)>;
    hresult runWizard(const std::vector<UpdateInfo>& updates, const std::string& title, const Launcher& launch,
                      std::vector<int>& codes, bool& rebootRequired);

private:
    std::unique_ptr<Bus> bus_;
    int serverSelection_ = 0;
};

// kAgentVersion when PackageKit answers on the bus, else kNoAgentVersion.
std::string agentVersion();
// The distribution's name as PackageKit gives it ("debian"), lower case;
// empty when it cannot be had.
std::string distributionName();
// The desktop's update program under the machine root and its arguments;
// false when none is installed.
bool desktopUpdater(std::string& program, std::string& arguments);

}  // namespace plat::upd
