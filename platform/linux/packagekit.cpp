/*
 * Runs PackageKit transactions over an sd-bus connection and reads the daemon's properties and
 * package ids. run asks the daemon for a transaction object, subscribes to its signals, calls the
 * wanted method and then pumps the bus itself until the transaction ends, the daemon goes or the
 * caller aborts. The two signal handlers share a Follow on run's stack: they fill the caller's
 * Outcome and set flags that the loop in run tests. They run inside sd_bus_process on the calling
 * thread, so Follow needs no lock. outcome_result then turns the recorded exit and error into the
 * returned hresult.
 */
#include "packagekit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat::upd::pk {
namespace {

constexpr uint64_t kCallTimeoutUsec = 30ull * 1000 * 1000;
// How often a wait looks at its abort flag.
constexpr uint64_t kWaitSliceUsec = 200ull * 1000;

// State shared between run and its signal handlers. It lives on run's stack, so both match slots
// must be released before run returns, or a later signal would write through a dangling pointer.
struct Follow {
    Outcome* out;
    bool finished = false;
    bool gone = false;
};

// Handles the signals of one transaction, told apart by member name. The strings read here point
// into the message, so they are copied into the Outcome before the handler returns. A message that
// does not parse is skipped, except that Finished ends the wait even then, leaving exit at 0.
// Returning 0 lets sd-bus go on with other handlers.
int on_transaction(sd_bus_message* m, void* data, sd_bus_error*)
{
    auto* f = static_cast<Follow*>(data);
    const char* member = sd_bus_message_get_member(m);
    if (member == nullptr)
        return 0;
    if (strcmp(member, "Package") == 0) {
        uint32_t info = 0;
        const char *id = nullptr, *summary = nullptr;
        if (sd_bus_message_read(m, "uss", &info, &id, &summary) >= 0)
            f->out->packages.push_back({info, id, summary});
    } else if (strcmp(member, "Packages") == 0) {
        if (sd_bus_message_enter_container(m, 'a', "(uss)") < 0)
            return 0;
        uint32_t info = 0;
        const char *id = nullptr, *summary = nullptr;
        // The read returns 0 at the end of the array and a negative value on a malformed entry;
        // both end the loop and keep the packages read so far.
        while (sd_bus_message_read(m, "(uss)", &info, &id, &summary) > 0)
            f->out->packages.push_back({info, id, summary});
        sd_bus_message_exit_container(m);
    } else if (strcmp(member, "ErrorCode") == 0) {
        uint32_t code = 0;
        const char* details = nullptr;
        if (sd_bus_message_read(m, "us", &code, &details) >= 0) {
            f->out->error = code;
            f->out->errorDetails = details;
        }
    } else if (strcmp(member, "RequireRestart") == 0) {
        uint32_t type = 0;
        const char* id = nullptr;
        if (sd_bus_message_read(m, "us", &type, &id) >= 0 &&
            (type == kRestartSystem || type == kRestartSecuritySystem))
            f->out->restartSystem = true;
    } else if (strcmp(member, "Finished") == 0) {
        uint32_t exit = 0, runtime = 0;
        if (sd_bus_message_read(m, "uu", &exit, &runtime) >= 0)
            f->out->exit = exit;
        f->finished = true;
    } else if (strcmp(member, "Destroy") == 0) {
        f->finished = true;  // without Finished its exit stays 0, a failure
    }
    return 0;
}

// Any change of the name's owner counts as gone, a restart under a new unique name included,
// because the transaction belonged to the previous owner.
int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*)
{
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && strcmp(name, kName) == 0)
        static_cast<Follow*>(data)->gone = true;
    return 0;
}

// The D-Bus error name is looked at first, since it says more than the errno in r; r decides only
// when no known name matches. Callers must run this before sd_bus_error_free, which clears the
// name.
hresult call_failure(const sd_bus_error& err, int r)
{
    if (err.name != nullptr &&
        (strcmp(err.name, SD_BUS_ERROR_ACCESS_DENIED) == 0 || strstr(err.name, "RefusedByPolicy") != nullptr ||
         strstr(err.name, "NotAuthorized") != nullptr))
        return kAccessDenied;
    if (err.name != nullptr && (strcmp(err.name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                                strcmp(err.name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0))
        return kNoService;
    return r == -EACCES || r == -EPERM ? kAccessDenied : kFail;
}

// The order matters: success wins over any error code, and a refused authorisation becomes
// kAccessDenied before the general mapping. An error code of 7 gives kPackageKitError | 7; just
// the low 16 bits are kept. Without an error code the exit tells a cancel from a plain failure.
hresult outcome_result(const Outcome& out)
{
    if (out.exit == kExitSuccess)
        return kOk;
    if (out.error == kErrorNotAuthorized)
        return kAccessDenied;
    if (out.error != 0)
        return kPackageKitError | static_cast<hresult>(out.error & 0xFFFF);
    return out.exit == kExitCancelled ? kAbort : kFail;
}

}  // namespace

bool owner(sd_bus* bus, std::string& unique)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &err, &reply, "s", kName);
    sd_bus_error_free(&err);
    const char* name = nullptr;
    // When the call fails r is negative and reply is never read. name points into reply, so it is
    // copied to unique before the unref.
    bool ok = r >= 0 && sd_bus_message_read(reply, "s", &name) >= 0 && name != nullptr;
    if (ok)
        unique = name;
    sd_bus_message_unref(reply);
    return ok;
}

// Blocks the calling thread until the transaction ends. out is reset first and filled as signals
// arrive, so after a failure it may still hold packages and error details gathered until then.
hresult run(sd_bus* bus, const char* method, const Arguments& args, Outcome& out, const std::atomic<bool>* abort)
{
    out = Outcome{};
    if (bus == nullptr)
        return kNoService;

    // Asked by name, so that the bus starts PackageKit when it is not running.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kName, kPath, kRoot, "CreateTransaction", &err, &reply, "");
    if (r < 0) {
        hresult hr = call_failure(err, r);
        sd_bus_error_free(&err);
        return hr;
    }
    const char* p = nullptr;
    const char* sender = sd_bus_message_get_sender(reply);
    std::string path, daemon = sender != nullptr ? sender : "";
    if (sd_bus_message_read(reply, "o", &p) >= 0 && p != nullptr)
        path = p;
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (path.empty() || daemon.empty())
        return kFail;

    // Only the daemon that made the transaction is heard: anyone on the bus
    // may send a signal on that path.
    Follow follow{&out};
    sd_bus_slot* signals = nullptr;
    sd_bus_slot* leaving = nullptr;
    std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                       kName + "'";
    // Both matches are in place before the method is called, so the signals of a quick transaction
    // are not lost. Those that arrive while sd_bus_call waits for its reply are queued and
    // dispatched by the loop below.
    if (sd_bus_match_signal(bus, &signals, daemon.c_str(), path.c_str(), kTransaction, nullptr, on_transaction,
                            &follow) < 0 ||
        sd_bus_add_match(bus, &leaving, rule.c_str(), on_owner_changed, &follow) < 0) {
        sd_bus_slot_unref(signals);
        return kFail;
    }

    hresult hr = kOk;
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus, &call, daemon.c_str(), path.c_str(), kTransaction, method);
    if (r >= 0 && args)
        r = args(call);
    if (r >= 0)
        r = sd_bus_call(bus, call, kCallTimeoutUsec, &err, &reply);
    if (r < 0)
        hr = call_failure(err, r);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);

    bool cancelled = false;
    while (hr == kOk && !follow.finished && !follow.gone) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            hr = kNoService;
            break;
        }
        if (r > 0)
            continue;
        // Reached once sd_bus_process has nothing left to do, so signals already queued are
        // handled before an abort is noticed. After asking for the cancel, run returns kAbort
        // without waiting for Finished.
        if (abort != nullptr && abort->load() && !cancelled) {
            cancelled = true;
            sd_bus_call_method(bus, daemon.c_str(), path.c_str(), kTransaction, "Cancel", nullptr, nullptr, "");
            hr = kAbort;
            break;
        }
        // With an abort flag the wait ends after at most 200 ms, so that the flag is looked at
        // again; without one it sleeps until the bus has something.
        if (sd_bus_wait(bus, abort != nullptr ? kWaitSliceUsec : UINT64_MAX) < 0) {
            hr = kNoService;
            break;
        }
    }
    sd_bus_slot_unref(signals);
    sd_bus_slot_unref(leaving);
    if (hr != kOk)
        return hr;
    // The loop ended without an error and without finished, so gone was set. If both flags are
    // set, the finished transaction's result counts.
    if (!follow.finished)
        return kNoService;
    return outcome_result(out);
}

bool string_property(sd_bus* bus, const char* iface, const char* name, std::string& out)
{
    if (bus == nullptr)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus, kName, kPath, iface, name, &err, &value);
    sd_bus_error_free(&err);
    if (r < 0 || value == nullptr)
        return false;
    // sd-bus allocated the string for the caller, so it is copied and then released with free.
    out = value;
    free(value);
    return true;
}

bool bool_property(sd_bus* bus, const char* iface, const char* name, bool& out)
{
    if (bus == nullptr)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // sd-bus stores a D-Bus boolean as an int, so reading straight into a bool would write past
    // it.
    int value = 0;
    int r = sd_bus_get_property_trivial(bus, kName, kPath, iface, name, &err, 'b', &value);
    sd_bus_error_free(&err);
    if (r < 0)
        return false;
    out = value != 0;
    return true;
}

// Takes the first two fields of a ';'-separated id. "foo;1.2;x86_64;repo" with the summary "Foo
// tool" gives "Foo tool (foo 1.2)"; without a summary it gives "foo 1.2". An id without ';' is
// used whole as the name.
std::string title(const std::string& id, const std::string& summary)
{
    size_t a = id.find(';');
    std::string name = id.substr(0, a);
    std::string version;
    if (a != std::string::npos) {
        size_t b = id.find(';', a + 1);
        version = id.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    }
    std::string plain = version.empty() ? name : name + " " + version;
    return summary.empty() ? plain : summary + " (" + plain + ")";
}

// Kinds without a severity of their own give an empty string, not an error.
std::string severity(uint32_t info)
{
    switch (info) {
        case kInfoSecurity: return "Critical";
        case kInfoImportant: return "Important";
        case kInfoLow: return "Low";
        default: return "";
    }
}

}  // namespace plat::upd::pk
