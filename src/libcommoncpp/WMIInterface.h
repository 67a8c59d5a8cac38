// The one door to the management-instrumentation service (ROOT\CIMV2): WQL
// queries whose result objects come back as lists of texts with their kinds.
// The service is our own (platform/wmi.h); an object is used on the thread
// that made it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/wmi.h"

enum WmiValueKind : int32_t {
    WMI_VALUE_TEXT = 0,  // also every type that is not converted
    WMI_VALUE_BOOL = 1,
    WMI_VALUE_INT = 2,
    WMI_VALUE_FLOAT = 3,
};

struct WmiValue {
    std::string value;
    WmiValueKind kind = WMI_VALUE_TEXT;

    bool operator==(const WmiValue& o) const { return value == o.value && kind == o.kind; }
};

// A property value as text: integers in decimal, floating point as "%f",
// booleans "1" or "0", texts as they are; any other type (null, dates,
// arrays ...) empty, of kind text, with a warning naming the variant type.
WmiValue WmiValueFromVariant(const plat::wmi::Variant& v);

class WMIInterface {
public:
    // Connects; never throws. status() tells the outcome: 0 connected, -1 not.
    WMIInterface();
    ~WMIInterface();
    WMIInterface(const WMIInterface&) = delete;
    WMIInterface& operator=(const WMIInterface&) = delete;

    // Releases the connection and the locator, and leaves the apartment when
    // this object entered it.
    void Cleanup();

    // 0 (also when nothing matched) or -1. The names of the first object's
    // properties go to propertyNames when that list is empty, and serve for
    // every object; each object's values are appended to objects as one list.
    // What was gathered before a failure stays in both lists.
    int RunWMIQuery(const std::string& wql, std::list<std::string>& propertyNames,
                    std::list<std::list<WmiValue>>& objects);

    int status() const { return m_status; }

private:
    int32_t m_status = 0;
    std::unique_ptr<plat::wmi::Services> m_services;
    std::unique_ptr<plat::wmi::Locator> m_locator;
    bool m_comInitialized = false;
};
