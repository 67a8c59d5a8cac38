// The texts the posture processes report: the posture report of a check pass,
// the monitor report and the installed security products. They are built by
// concatenation, without declaration or white space, in the element order the
// policy server reads.
#include <cstdlib>

#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "libcommon/qx_sysinfo.h"
#include "libcommoncpp/StringUtils.h"
#include "libopswat/Opswat.h"
#include "libposture/PostureInfo.h"
#include "libtavcommon/SystemInfo.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

std::string element(const char* name, const std::string& value)
{
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

void appendSystemSection(std::string& report)
{
    char host[256] = {};
    // Upper-cased before it is escaped, so that an escaped character stays a
    // valid entity.
    std::string sysName = qx_gethostname(host, sizeof host) == 0 ? XmlEscape(ToUpper(host)) : "N/A";
    report += element("sys_name", sysName);

    char user[256] = {};
    uint32_t size = sizeof user;
    report += element("sys_user", qx_get_user_name(user, &size) == 0 ? XmlEscape(user) : "n/a");

    std::string domain;
    SystemInfo::getComputerDomain(domain);
    report += element("sys_domain", XmlEscape(domain));
    std::string userDomain;
    SystemInfo::getUserDomain(userDomain);
    report += element("sys_user_domain", XmlEscape(userDomain));
}

bool isAntiMalwareCategory(uint32_t category)
{
    return category == kProductCategoryAV || category == kProductCategoryAS || category == kProductCategoryAM;
}

}  // namespace

int PostureInfo::GetInstalledProductReport(std::vector<TavMsgProduct>& products, std::string& section, bool withXml)
{
    COpswat* facade = COpswat::GetInstance();
    if (facade == nullptr) {
        QX_LOG(QX_LOG_ERROR, "PostureInfo::GetInstalledProductReport", "Failed to load compliance module.");
        return -1;
    }
    for (CProduct* p : facade->FindAllProds(kProductCategoryNone)) {
        if (p == nullptr) break;
        TavMsgProduct product;
        product.id = p->ProductId();
        product.name = p->ProductName();
        product.version = p->ProductVersion();
        product.m_strVendorName = p->VendorName();
        product.m_strVendorId = p->VendorId();
        product.feature = ProductCategory2Str(p->Category());
        if (isAntiMalwareCategory(p->Category())) {
            if (auto* am = dynamic_cast<CAntiMalwareProduct*>(p)) {
                // "_" and the time 1 stand for definitions this process could not read.
                if (am->DefinitionVersion() != "_") product.def_version = am->DefinitionVersion();
                int64_t when = am->DefinitionDate();
                if (when != 0 && when != 1) {
                    const char* date = qx_strftime(when, "%m/%d/%Y");
                    if (date != nullptr) product.def_date = date;
                }
            }
            if (withXml) {
                section += "<av>" + element("av_vendor_name", XmlEscape(product.m_strVendorName)) +
                           element("av_prod_name", XmlEscape(product.name)) +
                           element("av_prod_version", XmlEscape(product.version)) +
                           element("av_def_version", XmlEscape(product.def_version)) +
                           element("av_def_date", XmlEscape(product.def_date)) +
                           element("av_prod_features", XmlEscape(product.feature)) + "</av>";
            }
        }
        products.push_back(std::move(product));
    }
    return 0;
}

void PostureInfo::GeneratePostureReport(std::string& report, std::vector<TavMsgProduct>& products)
{
    std::string text = "<report>";
    text += element("version", "1000");
    text += element("encryption", "0");
    text += element("key", XmlEscapeMarkup(key));
    std::string value;
    SystemInfo::getOSType(value);
    text += element("os_type", value);
    value.clear();
    SystemInfo::getOSVersion(value);
    text += element("osversion", value);
    value.clear();
    SystemInfo::getOSBuild(value);
    text += element("build_number", value);
    value.clear();
    SystemInfo::getOSArch(value);
    text += element("architecture", value);
    text += element("user_name", "[device-filter-LU]");
    text += element("agent", "x.y.z.d-todo");
    appendSystemSection(text);
    if (checkMode != POSTURE_DYNAMIC_LISTEN) GetInstalledProductReport(products, text, true);
    for (Rqmt* r : rqmtList)
        if (r != nullptr) r->genRqmtReport(text);
    text += "</report>";
    // It carries the policy's key and the user's identity.
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "PostureInfo::GeneratePostureReport", "posture check report = %s", text.c_str());
    report = std::move(text);
}

std::string PostureInfo::GenerateMonitorReport()
{
    std::string report = "<report>" + element("version", "1000");
    for (Rqmt* r : monitorRqmtList)
        if (r != nullptr) r->genRqmtReport(report);
    report += "</report>";
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "PostureInfo::GenerateMonitorReport", "Monitor report: %s", report.c_str());
    return report;
}

int PostureInfo::UpdateRqmtReport(int id, const std::string& xml)
{
    Rqmt* target = nullptr;
    for (Rqmt* r : rqmtList) {
        if (r != nullptr && std::atoi(r->id.c_str()) == id) {
            target = r;
            break;
        }
    }
    if (target == nullptr) return -1;

    // A report cut short is not applied in part.
    TiXmlDocument doc;
    const bool guarded = XmlGuardCheck(xml.c_str()).empty();
    if (guarded) doc.Parse(xml.c_str());
    TiXmlElement* root = guarded ? doc.RootElement() : nullptr;
    if (root == nullptr || doc.Error()) {
        QX_LOG_SENSITIVE(QX_LOG_ERROR, "PostureInfo::UpdateRqmtReport", "failed to get element from (%s)", xml.c_str());
        return -1;
    }
    TiXmlElement* package = root->ValueStr() == "report" ? root->FirstChildElement("package") : root;
    if (package == nullptr) return -1;
    return target->UpdateStatus(package) == 0 ? 0 : -1;
}
