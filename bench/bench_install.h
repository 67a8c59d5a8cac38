// A throw-away machine root for the benchmarks, with the build's signed crypto
// library installed where the crypto front end binds it and the trust folder
// pointing at the build's test CA. Made once per process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libcommon/qx_path.h"
#include "platform/sig.h"

namespace bench {

class Install {
public:
    static Install& once()
    {
        static Install install;
        return install;
    }
    const std::string& root() const { return m_root; }
    std::string location() const { return m_root + "/opt/Ostrel/Ostrel Lumeno Orbis"; }

private:
    Install()
    {
        char tmpl[] = "/tmp/lukova-bench-XXXXXX";
        m_root = mkdtemp(tmpl);
        std::filesystem::create_directories(location());
        const std::string bin = std::string(LUKOVA_BINARY_DIR) + "/standins/bin/luostrelcrypto.dll";
        std::filesystem::copy_file(bin, location() + "/luostrelcrypto.dll");
        std::filesystem::copy_file(bin + ".sig", location() + "/luostrelcrypto.dll.sig");
        std::filesystem::create_directories(m_root + "/home");
        setenv("LUKOVA_ROOT", m_root.c_str(), 1);
        setenv("HOME", (m_root + "/home").c_str(), 1);
        plat::sig::set_trust_dir(std::string(LUKOVA_BINARY_DIR) + "/pki/trust");
        if (qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) != 0)
            abort();
        // Files changed within the last moment are checked afresh on every
        // load (their times may not show the next change yet); the steady
        // state is that of an installed product.
        sleep(2);
    }
    ~Install() { std::filesystem::remove_all(m_root); }

    std::string m_root;
};

}  // namespace bench
