// The update agent over PackageKit; the settings are in apt_periodic.cpp.
#include "platform/update_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "packagekit.h"
#include "platform/folders.h"

namespace plat::upd {

// A failed open leaves bus_ null, and the destructor and open_bus both allow for that state.
Bus::Bus()
{
    if (sd_bus_open_system(&bus_) < 0)
        bus_ = nullptr;
}

Bus::~Bus()
{
    if (bus_ != nullptr)
        sd_bus_flush_close_unref(bus_);
}

namespace {

// Gives back a null pointer instead of an unusable Bus, so each create() need only test the
// pointer to report kNoService.
std::unique_ptr<Bus> open_bus()
{
    auto bus = std::make_unique<Bus>();
    if (!bus->ok())
        bus.reset();
    return bus;
}

// The list is emptied first, so a failed transaction leaves no stale entries, and the code of
// pk::run goes back unchanged. abort may be null, as it is for the blocking callers.
hresult get_updates(sd_bus* bus, std::vector<UpdateInfo>& updates, const std::atomic<bool>* abort)
{
    updates.clear();
    pk::Outcome out;
    hresult hr = pk::run(
        bus, "GetUpdates", [](sd_bus_message* m) { return sd_bus_message_append(m, "t", pk::kFilterNone); }, out,
        abort);
    if (hr != kOk)
        return hr;
    for (const pk::Package& p : out.packages) {
        UpdateInfo u;
        u.id = p.id;
        u.title = pk::title(p.id, p.summary);
        u.severity = pk::severity(p.info);
        u.autoSelect = p.info == pk::kInfoSecurity || p.info == pk::kInfoImportant;
        updates.push_back(std::move(u));
    }
    return kOk;
}

hresult update_packages(sd_bus* bus, uint64_t flags, const std::vector<std::string>& ids, pk::Outcome& out)
{
    // The message body is the flags followed by an array of package ids. The first negative result
    // skips the remaining appends and the closing of the array, and is what pk::run gets back.
    return pk::run(
        bus, "UpdatePackages",
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "t", flags);
            if (r < 0)
                return r;
            r = sd_bus_message_open_container(m, 'a', "s");
            for (const std::string& id : ids)
                if (r >= 0)
                    r = sd_bus_message_append(m, "s", id.c_str());
            return r < 0 ? r : sd_bus_message_close_container(m);
        },
        out);
}

// Executable, and only root may change it.
bool root_program(const std::string& path)
{
    // stat follows links, so owner and mode are those of the target. Mode 0755 passes because 0755
    // & 022 is 0; 0775 leaves 020, a group write bit, and is refused.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
           (st.st_mode & 0111) != 0;
}

}  // namespace

// ---- automatic updates ----

AutoUpdates::AutoUpdates() = default;

// Has to succeed in opening the bus before the other methods run, since they use bus_ without a
// test. The result is that of refresh(), so create() can fail with the bus already open.
hresult AutoUpdates::create()
{
    bus_ = open_bus();
    if (!bus_)
        return kNoService;
    return refresh();
}

// A running daemon settles the question at once. Otherwise the service counts as enabled when the
// bus lists it as activatable, meaning that it could be started on demand. On kFail the caller's
// value is left as it was.
hresult AutoUpdates::serviceEnabled(bool& enabled)
{
    std::string unique;
    if (pk::owner(bus_->get(), unique)) {
        enabled = true;
        return kOk;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListActivatableNames", &err, &reply, "");
    sd_bus_error_free(&err);
    if (r < 0)
        return kFail;
    enabled = false;
    if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
        // name points into reply, so it must be compared before the message is released.
        const char* name = nullptr;
        while (sd_bus_message_read(reply, "s", &name) > 0)
            if (strcmp(name, pk::kName) == 0)
                enabled = true;
    }
    sd_bus_message_unref(reply);
    return kOk;
}

hresult AutoUpdates::enableService()
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "StartServiceByName", &err, nullptr, "su", pk::kName, 0u);
    // The error name has to be examined before sd_bus_error_free clears it. A service the bus
    // can't find becomes kNoService, other errors kFail; a daemon that already runs is no error.
    hresult hr = r >= 0 ? kOk : err.name != nullptr && strstr(err.name, "ServiceUnknown") ? kNoService : kFail;
    sd_bus_error_free(&err);
    return hr;
}

// Refreshes the package lists without forcing it, then asks for the updates. The list itself is
// dropped: just the success of both transactions counts.
hresult AutoUpdates::detectNow()
{
    pk::Outcome out;
    hresult hr = pk::run(
        bus_->get(), "RefreshCache", [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); }, out);
    if (hr != kOk)
        return hr;
    std::vector<UpdateInfo> updates;
    return get_updates(bus_->get(), updates, nullptr);
}

// ---- the update session ----

SearchJob::~SearchJob()
{
    // The flag is raised before the join so that a running search can end early. The join is
    // needed because destroying a joinable std::thread terminates the process; it must happen on a
    // thread other than the worker.
    abort_ = true;
    if (worker_.joinable())
        worker_.join();
}

void SearchJob::requestAbort()
{
    abort_ = true;
}

UpdateSession::UpdateSession() = default;

hresult UpdateSession::create()
{
    bus_ = open_bus();
    return bus_ ? kOk : kNoService;
}

void UpdateSession::setServerSelection(int selection)
{
    serverSelection_ = selection;
}

// Blocks the calling thread on the session's own connection and can't be aborted. The string has
// no influence on the result.
hresult UpdateSession::search(const std::string&, std::vector<UpdateInfo>& updates)
{
    return get_updates(bus_->get(), updates, nullptr);
}

hresult UpdateSession::beginSearch(const std::string&, std::function<void()> onComplete,
                                   std::shared_ptr<SearchJob>& job)
{
    job = std::make_shared<SearchJob>();
    // The worker gets a plain pointer, since a shared one would let the job keep itself alive. The
    // pointer stays valid because the job's destructor joins the worker.
    SearchJob* j = job.get();
    try {
        j->worker_ = std::thread([j, onComplete = std::move(onComplete)] {
            // sd-bus connections belong to one thread: this one has its own.
            Bus bus;
            j->hr_ = bus.ok() ? get_updates(bus.get(), j->updates_, &j->abort_) : kNoService;
            // Set after the results and before the callback, so onComplete already finds a
            // finished job.
            j->done_ = true;
            if (onComplete)
                onComplete();
        });
    } catch (const std::system_error&) {
        // std::thread throws when no thread can be started; the caller is then left without a job.
        job.reset();
        return kFail;
    }
    return kOk;
}

// Waits for a search that still runs. After the join the results can be read without a lock, and
// as they are copied, a second call gives the same answer.
hresult UpdateSession::endSearch(SearchJob& job, std::vector<UpdateInfo>& updates)
{
    if (job.worker_.joinable())
        job.worker_.join();
    updates = job.updates_;
    return job.done_ ? job.hr_ : kFail;
}

hresult UpdateSession::download(const std::vector<UpdateInfo>& updates, std::vector<int>& codes)
{
    // Each update gets its own transaction and so its own code. If the second of three fails, the
    // codes are succeeded, failed, succeeded and the call returns kOk. If the second is refused,
    // the first keeps its code and the last two stay kNotStarted.
    codes.assign(updates.size(), kNotStarted);
    for (size_t i = 0; i < updates.size(); ++i) {
        pk::Outcome out;
        hresult hr = update_packages(bus_->get(), pk::kFlagOnlyTrusted | pk::kFlagOnlyDownload, {updates[i].id}, out);
        // A refusal or a lost daemon ends the download; an update that fails
        // to come is that update's outcome.
        if (hr == kAccessDenied || hr == kNoService)
            return hr;
        codes[i] = hr == kOk ? kSucceeded : hr == kAbort ? kAborted : kFailed;
    }
    return kOk;
}

hresult UpdateSession::install(const std::vector<UpdateInfo>& updates, std::vector<int>& codes,
                               bool& rebootRequired)
{
    codes.assign(updates.size(), kNotStarted);
    rebootRequired = false;
    if (updates.empty())
        return kInvalidArg;  // nothing to install is not an installation
    std::vector<std::string> ids;
    for (const UpdateInfo& u : updates)
        ids.push_back(u.id);
    pk::Outcome out;
    // Without the download-only flag this installs. A failed transaction still returns kOk, with
    // the failure in codes; a refusal or lost daemon returns its error and leaves them at
    // kNotStarted.
    hresult hr = update_packages(bus_->get(), pk::kFlagOnlyTrusted, ids, out);
    if (hr == kAccessDenied || hr == kNoService)
        return hr;
    // One transaction: its updates succeed or fail together.
    codes.assign(updates.size(), hr == kOk ? kSucceeded : kFailed);
    rebootRequired = hr == kOk && out.restartSystem;
    return kOk;
}

// The desktop program reports no outcome per update, so it is worked out afterwards from what is
// still offered and what is prepared for the next start.
hresult UpdateSession::runWizard(const std::vector<UpdateInfo>& updates, const std::string&,
                                 const Launcher& launch, std::vector<int>& codes, bool& rebootRequired)
{
    codes.assign(updates.size(), kNotStarted);
    rebootRequired = false;
    std::string program, arguments;
    if (!desktopUpdater(program, arguments))
        return kFileNotFound;
    // Calling an empty std::function would throw, hence kPointer for a missing launcher.
    hresult hr = launch ? launch(program, arguments) : kPointer;
    if (hr < 0)
        return hr;

    std::vector<UpdateInfo> missing;
    hr = get_updates(bus_->get(), missing, nullptr);
    if (hr != kOk)
        return hr;
    std::set<std::string> still;
    for (const UpdateInfo& u : missing)
        still.insert(u.id);
    // What the desktop program prepared for installation at the next start.
    std::set<std::string> prepared;
    bool triggered = false;
    pk::bool_property(bus_->get(), pk::kOffline, "UpdateTriggered", triggered);
    if (triggered) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus_->get(), pk::kName, pk::kPath, pk::kOffline, "GetPrepared", nullptr, &reply,
                               "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
            const char* id = nullptr;
            while (sd_bus_message_read(reply, "s", &id) > 0)
                prepared.insert(id);
        }
        sd_bus_message_unref(reply);
    }
    bool waiting = false;
    for (size_t i = 0; i < updates.size(); ++i) {
        bool pending = prepared.count(updates[i].id) != 0;
        waiting = waiting || pending;
        // With A prepared, B still offered and C no longer offered, A and C count as succeeded and
        // B as failed. A prepared update may still be offered, which is why pending is tested
        // first.
        codes[i] = pending || still.count(updates[i].id) == 0 ? kSucceeded : kFailed;
    }
    std::string prefix;
    struct stat st;
    // A prepared update needs a restart to be installed; otherwise the marker file under the root
    // prefix decides.
    rebootRequired = waiting || (root_prefix(prefix) && stat((prefix + "/run/reboot-required").c_str(), &st) == 0);
    return kOk;
}

// ---- the agent ----

std::string agentVersion()
{
    // Asked by name, so that the bus starts PackageKit when it is not running.
    Bus bus;
    // The value is read just to see whether PackageKit answers; its content isn't used.
    std::string backend;
    return bus.ok() && pk::string_property(bus.get(), pk::kRoot, "BackendName", backend) ? kAgentVersion
                                                                                        : kNoAgentVersion;
}

std::string distributionName()
{
    Bus bus;
    std::string id;
    if (!bus.ok() || !pk::string_property(bus.get(), pk::kRoot, "DistroId", id))
        return "";
    // The id has parts split by semicolons: "Debian;x;y" is cut at index 6 and becomes "debian".
    // Without a semicolon, find gives npos and the whole text is kept.
    id = id.substr(0, id.find(';'));
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
}

bool desktopUpdater(std::string& program, std::string& arguments)
{
    // The order is the preference: with both programs present the first is taken. The outputs are
    // written just when a program passes root_program.
    static const struct {
        const char* path;
        const char* arguments;
    } programs[] = {
        {"/usr/bin/gnome-software", "--mode=updates"},
        {"/usr/bin/plasma-discover", "--mode update"},
    };
    std::string prefix;
    if (!root_prefix(prefix))
        return false;
    for (const auto& p : programs) {
        std::string path = prefix + p.path;
        if (root_program(path)) {
            program = path;
            arguments = p.arguments;
            return true;
        }
    }
    return false;
}

}  // namespace plat::upd
