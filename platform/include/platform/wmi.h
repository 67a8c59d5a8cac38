// The management-instrumentation service in place of WMI: the namespace
// ROOT\CIMV2 with the classes the inventory asks about, answered from procfs,
// sysfs, the firmware tables and the print-queue configuration under the
// machine root ($LUKOVA_ROOT, default "/"), so a test describes a machine with
// a tree of files.
//
// Queries are a subset of WQL:
//   SELECT <property> {, <property>} | * FROM <class> [WHERE <condition>]
// where a condition is <property> = | != | <> <literal>, joined by AND and OR
// (AND binds closer) and grouped with parentheses. A literal is a quoted text
// ('...' or "...", with \\, \' and \" as its only escapes), an integer, TRUE
// or FALSE. Keywords, class and property names are compared without case;
// so are texts, as WQL does. A property whose value is null satisfies no
// condition. Every other form is an invalid query.
//
// A result object holds the selected properties (all of the class's for "*")
// in alphabetical order with the class's own spelling of their names, each a
// variant typed as WMI types it: strings and 64-bit numbers as text
// (VT_BSTR), 16- and 32-bit numbers as VT_I4, booleans as VT_BOOL, an absent
// value as VT_NULL. Texts are UTF-8.
//
// Nothing here blocks on a device or the network: files are read with a size
// bound, network file systems are never asked for their sizes and printers
// are never contacted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plat::wmi {

// Result codes (HRESULT values).
constexpr uint32_t kOk = 0;
constexpr uint32_t kFalse = 1;                       // S_FALSE: already initialised
constexpr uint32_t kChangedMode = 0x80010106;        // RPC_E_CHANGED_MODE
constexpr uint32_t kTooLate = 0x80010119;            // RPC_E_TOO_LATE
constexpr uint32_t kNotInitialized = 0x800401F0;     // CO_E_NOTINITIALIZED
constexpr uint32_t kInvalidNamespace = 0x8004100E;   // WBEM_E_INVALID_NAMESPACE
constexpr uint32_t kInvalidClass = 0x80041010;       // WBEM_E_INVALID_CLASS
constexpr uint32_t kInvalidQuery = 0x80041017;       // WBEM_E_INVALID_QUERY
constexpr uint32_t kInvalidQueryType = 0x80041018;   // WBEM_E_INVALID_QUERY_TYPE

// Variant types.
enum : uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
};

// One property value. Signed kinds use i, unsigned kinds u, VT_R4/VT_R8 r,
// VT_BOOL b, VT_BSTR s.
struct Variant {
    uint16_t vt = VT_NULL;
    int64_t i = 0;
    uint64_t u = 0;
    double r = 0;
    bool b = false;
    std::string s;

    static Variant text(std::string v);
    static Variant i4(int32_t v);
    static Variant boolean(bool v);
    static Variant null();
};

// One result object: (name, value) pairs in the order GetNames gives them.
using Object = std::vector<std::pair<std::string, Variant>>;

// --- The apartment and process security, per thread and per process --------

// kOk the first time on a thread, kFalse when the thread already has the same
// model (each success needs its com_uninitialize), kChangedMode when it has
// the other one.
uint32_t com_initialize(bool multithreaded);
void com_uninitialize();
// True while the calling thread has an apartment.
bool com_initialized();
// kOk once per process, kTooLate afterwards.
uint32_t com_initialize_security();

// --- The service ------------------------------------------------------------

class Services {
public:
    // Runs the query; kOk with the matching objects (none is a success), else
    // kInvalidQueryType for a language other than "WQL", kInvalidClass for a
    // class this service does not know, kInvalidQuery for anything it cannot
    // parse or a property its class does not have.
    uint32_t ExecQuery(const std::string& language, const std::string& query,
                       std::vector<Object>& objects) const;

private:
    friend class Locator;
    Services() = default;
};

class Locator {
public:
    // kNotInitialized when the calling thread has no apartment.
    static uint32_t Create(std::unique_ptr<Locator>& out);

    // Only ROOT\CIMV2 (without case) exists, and only while the machine root
    // is valid and holds both /proc and /sys; else kInvalidNamespace.
    uint32_t ConnectServer(const std::string& name_space, std::unique_ptr<Services>& out) const;

private:
    Locator() = default;
};

}  // namespace plat::wmi
