// The operating-system facts that Windows keeps in its version information.
//
// Linux has no Windows version, so the machine describes the one it presents
// in its os-release file, with keys of our own beside the distribution's:
//
//   LUKOVA_WINDOWS_VERSION="6.1.7601"      major.minor[.build]; absent = no version
//   LUKOVA_WINDOWS_PLATFORM=2              1 Windows 9x, 2 NT (default 2)
//   LUKOVA_WINDOWS_PRODUCT_TYPE=1          1 workstation, 2 domain controller,
//                                          3 server (default 1)
//   LUKOVA_WINDOWS_SERVICE_PACK="Service Pack 1"   (default empty)
//   LUKOVA_WINDOWS_PRODUCT_INFO=48         the product number GetProductInfo
//                                          gives (absent: it gives none)
//   LUKOVA_WINDOWS_TABLET_PC=1, LUKOVA_WINDOWS_MEDIA_CENTER=1
//                                          the system metrics of those editions
//
// The file is $LUKOVA_ROOT/etc/os-release, or $LUKOVA_ROOT/usr/lib/os-release
// when the first does not exist ($LUKOVA_ROOT defaults to "/"); it is read at
// every call, so a test points LUKOVA_ROOT at a temporary tree.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    PLAT_OS_PLATFORM_9X = 1,
    PLAT_OS_PLATFORM_NT = 2,
};

enum : uint32_t {
    PLAT_OS_WORKSTATION = 1,
    PLAT_OS_DOMAIN_CONTROLLER = 2,
    PLAT_OS_SERVER = 3,
};

struct plat_os_version {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t platform_id;
    uint32_t product_type;
    char service_pack[128];
};

// The path of the os-release file in force; 0, or -1 when it does not fit.
int plat_os_release_path(char* out, size_t size);

// The value of one key of the os-release file, unquoted and unescaped;
// 0, or -1 when the file or the key is missing or the value does not fit.
int plat_os_release_value(const char* key, char* out, size_t size);

// The version the machine presents; 0, or -1 (record zeroed) when it names none
// or names it in a form that cannot be read.
int plat_os_version_read(plat_os_version* out);

// The kernel's machine name (uname), e.g. "x86_64"; 0 or -1.
int plat_os_machine(char* out, size_t size);
