// The classes of the management service: each a schema and a reader that
// produces its instances from the machine's files.
#pragma once

#include "platform/wmi.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plat::wmi::detail {

enum class CimType { String, UInt64, SInt32, UInt32, UInt16, Boolean, Reference };

struct Property {
    const char* name;
    CimType type;
};

// An instance: property name (the schema's spelling) -> value; an absent
// property is null.
using Instance = std::map<std::string, Variant>;

struct ClassDef {
    const char* name;
    std::vector<Property> properties;  // in alphabetical order
    std::function<void(std::vector<Instance>&)> read;
};

const std::vector<ClassDef>& classes();

// Values as WMI types them for each CIM type.
Variant value_of(CimType type, const std::string& text);
Variant value_of(CimType type, uint64_t number);

}  // namespace plat::wmi::detail
