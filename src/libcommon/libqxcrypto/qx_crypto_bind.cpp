// Where the crypto library is and how a back-end context binds it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/libqxcrypto/qx_crypto_openssl.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"

namespace {
constexpr const char* kLibraryName = "luostrelcrypto.dll";
constexpr unsigned kPathSize = 4096;
}  // namespace

int qx_openssl_path_to_ostrelcrypto_lib(char* buffer, unsigned size) {
    static const char* fn = "qx_openssl_path_to_ostrelcrypto_lib";
    if (!buffer || size < kPathSize) {
        QX_LOG(QX_LOG_WARN, fn, "Insufficient path length");
        return -8;
    }
    buffer[0] = '\0';
    if (qx_is_quixen_app() && qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) != 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to initialize the path");
        return -1;
    }
    char folder[kPathSize];
    folder[0] = '\0';
    int mode = qx_path_get_mode();
    if (mode == QX_PATH_MODE_PREDEPLOYED) {
        if (qx_path_get_location_dir(folder, sizeof folder) != 0) {
            QX_LOG(QX_LOG_WARN, fn, "Failed to get the Ostrel pre-deploy path");
            return -1;
        }
    } else if (mode == QX_PATH_MODE_WISP) {
        if (qx_path_get_wisp_agent_dir(folder, sizeof folder) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Couldn't retrieve current directory");
            return -1;
        }
    }
    // Any other mode names no folder, so the signed load refuses the bare name.
    std::string path = folder;
    if (!path.empty() && path.back() != QX_PATH_SEP) path += QX_PATH_SEP_STR;
    path += kLibraryName;
    snprintf(buffer, size, "%s", path.c_str());
    return 0;
}

void* qx_openssl_bind(const char* function, size_t size, size_t library_offset, const char* load_failure) {
    char path[kPathSize];
    if (qx_openssl_path_to_ostrelcrypto_lib(path, sizeof path) != 0) {
        QX_LOG(QX_LOG_ERROR, function, "failed to get the path to ostrel crypto library");
        return nullptr;
    }
    char* record = static_cast<char*>(calloc(1, size));
    if (!record) {
        QX_LOG(QX_LOG_ERROR, function, "calloc failed");
        return nullptr;
    }
    void* library = qx_dl_load(path, QX_MAKER_SIGNER);
    if (!library) {
        QX_LOG(QX_LOG_ERROR, function, "%s", load_failure);
        free(record);
        return nullptr;
    }
    memcpy(record + library_offset, &library, sizeof library);
    QX_LOG(QX_LOG_TRACE, function, "using openssl library %s", path);
    return record;
}

int qx_openssl_resolve_all(const char* function, void* library, const qx_openssl_entry* entries, size_t count,
                           const char* prefix) {
    for (size_t i = 0; i < count; ++i) {
        void* f = qx_dl_getfunc(library, entries[i].name);
        if (!f) {
            if (entries[i].text)
                QX_LOG(QX_LOG_ERROR, function, "%s", entries[i].text);
            else
                QX_LOG(QX_LOG_ERROR, function, "%s%s", prefix ? prefix : "", entries[i].name);
            return -1;
        }
        memcpy(entries[i].slot, &f, sizeof f);
    }
    return 0;
}
