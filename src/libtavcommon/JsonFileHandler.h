// The signed JSON settings file, kovaposture.json: read once per process, and
// parsed only after a signature over its exact bytes has been accepted.
#pragma once

#include <string>

struct cJSON;

class JsonFileHandler {
public:
    // The process's instance; the first call reads the file.
    static JsonFileHandler* GetInstance();
    // A handler of the file at that path, read now.
    explicit JsonFileHandler(const std::string& path);

    // 0 when the document is (now or already) verified, -3 otherwise. The
    // signature is RSASSA-PKCS1-v1_5 with SHA-256 over the file's bytes, under
    // the policy server's public key (the PublicKey setting).
    int SignVerify(const std::string& signature);
    // The top-level member of that name (names compared without case), or null
    // before a verification or when there is none; owned by the instance.
    cJSON* GetItem(const std::string& name);

    ~JsonFileHandler();
    JsonFileHandler(const JsonFileHandler&) = delete;
    JsonFileHandler& operator=(const JsonFileHandler&) = delete;

private:
    void readFile(const std::string& path);

    cJSON* m_document = nullptr;
    std::string m_text;
    bool m_verified = false;
};
