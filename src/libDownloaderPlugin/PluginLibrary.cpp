/*
 * Loads a signed plug-in library by name, with retries, and resolves its three exports into an
 * array indexed by the Export enum. Either everything is resolved or free() undoes the load, so a
 * set handle after load() means that all exports can be used.
 */
#include "libDownloaderPlugin/PluginLibrary.h"

#include <unistd.h>

#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/StoragePath.h"

namespace {

// The order must follow the Export enum, which indexes the resolved pointers. The assertion below
// checks the count, not the order.
const char* const kExportNames[] = {"GetAvailableInterfaces", "CreatePlugin", "DisposePlugin"};
static_assert(sizeof kExportNames / sizeof kExportNames[0] == PluginLibrary::kExportCount);

}  // namespace

int PluginLibrary::load(const std::string& name) {
    const char* fn = m_kind.function;
    if (m_handle != nullptr) {
        QX_LOG(QX_LOG_DEBUG, fn, "%s plugin is already loaded - %s", m_kind.title, name.c_str());
        return 0;
    }
    // The comparison respects case, and the length test refuses a bare ".dll".
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dll") != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "%s plugin file name is invalid %s", m_kind.title, name.c_str());
        return -8;
    }
    std::string path = StoragePath::GetPluginsPathWithFileName(kStorageModuleLibraryFolder, name);
    if (m_kind.notInstalled != nullptr && qx_file_exists(path.c_str()) != 0) {
        QX_LOG(QX_LOG_INFO, fn, "%s: %s", m_kind.notInstalled, path.c_str());
        return -1;
    }
    // With retries at 3, count runs 3, 2, 1, 0: four attempts with three sleeps between them, all
    // blocking the calling thread.
    for (int count = m_kind.retries;; --count) {
        m_handle = qx_dl_load(path.c_str(), QX_MAKER_SIGNER);
        if (m_handle != nullptr) break;
        if (count <= 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to load %s plugin %s", m_kind.word, path.c_str());
            return -1;
        }
        QX_LOG(QX_LOG_WARN, fn, "Failed to load %s plugin %s, count = %d", m_kind.word, path.c_str(), count);
        sleep(1);
    }
    for (int i = 0; i < kExportCount; ++i) {
        m_exports[i] = qx_dl_getfunc(m_handle, kExportNames[i]);
        if (m_exports[i] == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Couldn't find proc %s from %s plugin %s", kExportNames[i], m_kind.word,
                   path.c_str());
            free();
            return -1;
        }
    }
    return 0;
}

// May be called repeatedly: without a handle it just clears the exports again.
void PluginLibrary::free() {
    if (m_handle != nullptr) qx_dl_free(m_handle);
    m_handle = nullptr;
    for (void*& e : m_exports) e = nullptr;
}
