#include "libtavcommon/JsonFileHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/StoragePath.h"

namespace {
constexpr const char* kFileName = "kovaposture.json";
// Far more than the settings it holds; a larger file is not read.
constexpr size_t kJsonMaxFileSize = 4 * 1024 * 1024;
}

JsonFileHandler* JsonFileHandler::GetInstance() {
    static JsonFileHandler instance(StoragePath::GetKovaPosturePathWithFileName(kFileName));
    return &instance;
}

JsonFileHandler::JsonFileHandler(const std::string& path) { readFile(path); }

JsonFileHandler::~JsonFileHandler() {
    if (m_document) cJSON_Delete(m_document);
}

void JsonFileHandler::readFile(const std::string& path) {
    static const char* fn = "JsonFileHandler::readFile";
    // Exactly the stored bytes: the signature covers them as they are.
    std::string text;
    const qx_read_result got =
        path.empty() ? QX_READ_MISSING : qx_file_read_regular(path.c_str(), kJsonMaxFileSize, false, text);
    if (got == QX_READ_FAILED) {
        QX_LOG(QX_LOG_WARN, fn, "Something failed in file read");
        return;
    }
    if (got != QX_READ_OK) {
        QX_LOG(QX_LOG_WARN, fn, "Couldn't open Json file : %s", path.c_str());
        return;
    }
    m_text = std::move(text);
}

int JsonFileHandler::SignVerify(const std::string& signature) {
    static const char* fn = "JsonFileHandler::SignVerify";
    if (m_verified) return 0;
    std::string key = GetPublicKey();
    if (key.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Public key not found.");
        return -3;
    }
    unsigned char digest[64];
    unsigned digest_length = sizeof digest;
    if (qx_hash_get_oneshot(QX_HASH_SHA256, m_text.data(), static_cast<int>(m_text.size()), digest, &digest_length,
                            QX_HASH_PROVIDER_OPENSSL) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Hash failed");
        return -3;
    }
    if (qx_rsa_verify_oneshot_openssl(QX_HASH_SHA256, digest, digest_length,
                                      reinterpret_cast<const unsigned char*>(signature.data()),
                                      static_cast<unsigned>(signature.size()), key.c_str()) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Sign verification failed");
        return -3;
    }
    m_verified = true;
    // The verified bytes are the parsed bytes; a text that is not JSON leaves
    // no document.
    m_document = cJSON_ParseWithLength(m_text.data(), m_text.size());
    QX_LOG(QX_LOG_INFO, fn, "Sign verification succeeded");
    return 0;
}

cJSON* JsonFileHandler::GetItem(const std::string& name) {
    if (!m_document) return nullptr;
    return cJSON_GetObjectItem(m_document, name.c_str());
}
