/*
 * Reduces the policy to a map from each package's exact text to the number in its id element, and
 * checks requests for elevated work against it. hold fills the map, clear empties it and admits
 * only reads it.
 */
#include "mod_posture/SessionPolicy.h"

#include <cstdlib>
#include <vector>

#include "libposture/PostureInfo.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

// The package's "id" (a package text of a policy that the XML guard let
// through, printed again).
int packageId(const std::string& package)
{
    TiXmlDocument doc;
    doc.Parse(package.c_str());
    const TiXmlElement* root = doc.RootElement();
    const TiXmlElement* id = root != nullptr ? root->FirstChildElement("id") : nullptr;
    const char* text = id != nullptr ? id->GetText() : nullptr;
    return text != nullptr ? std::atoi(text) : 0;
}

}  // namespace

void SessionPolicy::hold(const std::string& policy)
{
    // Emptied before parsing, so a policy that cannot be read admits nothing.
    m_packages.clear();
    std::vector<std::string> packages;
    if (!PostureInfo::PackageTexts(policy, packages)) return;
    for (const std::string& p : packages) m_packages.emplace(p, packageId(p));
}

void SessionPolicy::clear() { m_packages.clear(); }

bool SessionPolicy::admits(int id, const std::string& package) const
{
    auto it = m_packages.find(package);
    // A missing or non-numeric id is stored as 0 and refused here.
    return it != m_packages.end() && id != 0 && it->second == id;
}
