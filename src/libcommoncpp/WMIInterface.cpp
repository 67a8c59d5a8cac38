#include "libcommoncpp/WMIInterface.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"

using namespace plat::wmi;

namespace {

// Texts reach us in UTF-8; one that is not valid converts to nothing, as a
// failed UTF-16 conversion would.
std::string checked_text(const std::string& s) {
    if (s.empty()) return s;
    return Utf8ToWide(s).empty() ? std::string() : s;
}

}  // namespace

WmiValue WmiValueFromVariant(const Variant& v) {
    WmiValue out;
    char buf[64];
    switch (v.vt) {
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
        std::snprintf(buf, sizeof buf, "%" PRId64, v.i);
        out.value = buf;
        out.kind = WMI_VALUE_INT;
        break;
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8:
        std::snprintf(buf, sizeof buf, "%" PRIu64, v.u);
        out.value = buf;
        out.kind = WMI_VALUE_INT;
        break;
    case VT_R4:
    case VT_R8:
        out.value = FormatString("%f", v.r);
        out.kind = WMI_VALUE_FLOAT;
        break;
    case VT_BSTR:
        out.value = checked_text(v.s);
        out.kind = WMI_VALUE_TEXT;
        break;
    case VT_BOOL:
        out.value = v.b ? "1" : "0";
        out.kind = WMI_VALUE_BOOL;
        break;
    default:
        QX_LOG(QX_LOG_WARN, "WMIInterface::RunWMIQuery",
               "We are not handling this type of WMI query output right now. Variant type found: %hu", v.vt);
        break;
    }
    return out;
}

WMIInterface::WMIInterface() {
    uint32_t hr = com_initialize(true);
    if (hr == kOk || hr == kFalse) {
        m_comInitialized = true;
    } else if (hr != kChangedMode) {
        QX_LOG(QX_LOG_ERROR, "WMIInterface::WMIInterface", "Failed to initialize COM library. Error code = 0x%x", hr);
        m_status = -1;
        return;
    }
    bool failed = false;
    hr = com_initialize_security();
    if (hr != kOk && hr != kTooLate) {
        QX_LOG(QX_LOG_ERROR, "WMIInterface::WMIInterface", "Failed to initialize security. Error code = 0x%x", hr);
        failed = true;
    }
    if (!failed && (hr = Locator::Create(m_locator)) != kOk) {
        QX_LOG(QX_LOG_ERROR, "WMIInterface::WMIInterface", "Failed to create IWbemLocator object. Error code = 0x%x",
               hr);
        failed = true;
    }
    if (!failed) {
        hr = m_locator->ConnectServer("ROOT\\CIMV2", m_services);
        if (hr != kOk) {
            QX_LOG(QX_LOG_ERROR, "WMIInterface::WMIInterface", "Could not connect to WMI namespace. Error code = 0x%x",
                   hr);
            failed = true;
        } else {
            QX_LOG(QX_LOG_DEBUG, "WMIInterface::WMIInterface", "Connected to ROOT\\CIMV2 WMI namespace");
        }
    }
    // The proxy blanket has no counterpart: the service runs in this process.
    if (failed) {
        Cleanup();
        m_status = -1;
    }
}

WMIInterface::~WMIInterface() { Cleanup(); }

void WMIInterface::Cleanup() {
    m_services.reset();
    m_locator.reset();
    if (m_comInitialized) com_uninitialize();
    m_comInitialized = false;
}

int WMIInterface::RunWMIQuery(const std::string& wql, std::list<std::string>& propertyNames,
                              std::list<std::list<WmiValue>>& objects) {
    if (m_status != 0 || !m_services) return -1;
    std::vector<Object> results;
    uint32_t hr = m_services->ExecQuery("WQL", wql, results);
    if (hr != kOk) {
        QX_LOG(QX_LOG_ERROR, "WMIInterface::RunWMIQuery", "Query has failed. Error code = 0x%x", hr);
        return -1;
    }
    bool first = true;
    for (const Object& o : results) {
        if (first && propertyNames.empty())
            for (const auto& p : o) propertyNames.push_back(checked_text(p.first));
        first = false;
        std::list<WmiValue> values;
        for (const std::string& name : propertyNames) {
            Variant v;
            for (const auto& p : o)
                if (p.first == name) v = p.second;
            values.push_back(WmiValueFromVariant(v));
        }
        objects.push_back(std::move(values));
    }
    return 0;
}
