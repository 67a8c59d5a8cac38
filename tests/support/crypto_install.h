// Installs the build's signed crypto library into a throw-away machine root,
// where the crypto front end finds it (the product's installed location), with
// the product's trust folder pointing at the build's test CA.
#pragma once

#include <filesystem>
#include <string>

#include "libcommon/qx_path.h"
#include "platform/sig.h"
#include "support/lukova_root.h"
#include "support/testpki.h"

namespace testpki {

class CryptoInstall {
public:
    CryptoInstall() {
        location_ = root_ / "/opt/Ostrel/Ostrel Lumeno Orbis";
        std::filesystem::create_directories(location_);
        std::filesystem::copy_file(standin("luostrelcrypto.dll"), library());
        std::filesystem::copy_file(standin("luostrelcrypto.dll.sig"), library() + ".sig");
        plat::sig::set_trust_dir(trust_dir());
        ok_ = qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) == 0;
    }
    ~CryptoInstall() { plat::sig::set_trust_dir(""); }

    bool ok() const { return ok_; }
    std::string library() const { return location_ + "/luostrelcrypto.dll"; }
    const lktest::LukovaRoot& root() const { return root_; }

private:
    lktest::LukovaRoot root_;
    std::string location_;
    bool ok_ = false;
};

}  // namespace testpki
