// Service state through org.freedesktop.systemd1: GetUnit, then the unit's
// ActiveState and SubState properties. The name travels as a typed D-Bus
// argument, never through a shell or a command line.
#include "platform/service_state.h"

#include "platform/service.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace plat::svc {
namespace {

// The destination, object path and interfaces are fixed here; the unit's own path is not built by
// hand but asked of the manager.
constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
// Five seconds in microseconds, applied to each call, so GetUnit and the two property reads can
// wait about 15 seconds together.
constexpr uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;
// The length is checked after the suffix is added, and ".service" takes 8 characters, so a bare
// name may have at most 247.
constexpr size_t kMaxUnitName = 255;

// systemd's rule for unit names: letters, digits and ":-_.\@", at most 255.
bool valid_unit_name(const std::string& unit)
{
    if (unit.empty() || unit.size() > kMaxUnitName)
        return false;
    for (unsigned char c : unit) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr(":-_.\\@", c) != nullptr;
        if (!ok)
            return false;
    }
    return true;
}

bool ends_with(const std::string& s, const char* suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool unit_property(sd_bus* bus, const char* path, const char* name, std::string& out)
{
    sd_bus_error err = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus, kDest, path, kUnit, name, &err, &value);
    // The outcome is in r alone, so the error is released before r is looked at and neither exit
    // leaks it.
    sd_bus_error_free(&err);
    if (r < 0 || value == nullptr)
        return false;
    // sd-bus hands over a malloc'd string, which the caller must free once it is copied.
    out = value;
    free(value);
    return true;
}

// "active" alone does not mean running: a one-shot unit in "active" and "exited" gives
// SERVICE_STOPPED. The words "failed" and "inactive", like any unknown one, fall through to the
// last line.
uint32_t state_of(const std::string& active, const std::string& sub)
{
    if (active == "active")
        return sub == "running" ? SERVICE_RUNNING : SERVICE_STOPPED;
    if (active == "reloading")
        return SERVICE_RUNNING;
    if (active == "activating")
        return SERVICE_START_PENDING;
    if (active == "deactivating")
        return SERVICE_STOP_PENDING;
    return SERVICE_STOPPED;
}

}  // namespace

// Returns 0 with *state written, or -1 with *state untouched. A unit that systemd has not loaded
// makes GetUnit fail, so it gives -1 and not SERVICE_STOPPED.
int query_service_state(const char* name, uint32_t* state)
{
    if (name == nullptr || state == nullptr)
        return -1;
    std::string unit = name;
    if (!ends_with(unit, ".service"))
        unit += ".service";
    if (!valid_unit_name(unit))
        return -1;

    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return -1;
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);

    int result = -1;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    std::string active, sub;
    // path points into reply, so reply must live until both property reads are done.
    if (sd_bus_call_method(bus, kDest, kManagerPath, kManager, "GetUnit", &err, &reply, "s", unit.c_str()) >= 0 &&
        sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr &&
        unit_property(bus, path, "ActiveState", active)) {
        // A unit without a sub-state is only running when systemd says so.
        if (!unit_property(bus, path, "SubState", sub))
            sub.clear();
        *state = state_of(active, sub);
        result = 0;
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return result;
}

}  // namespace plat::svc
