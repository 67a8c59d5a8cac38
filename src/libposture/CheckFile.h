// The file condition (category 2): existence, creation or modification time,
// version resource, CRC-32 and SHA-256 of a file, compared with what the
// policy expects. It only reads files.
#pragma once

#include <string>

#include "libposture/Check.h"

class CheckFile : public Check {
public:
    CheckFile();
    ~CheckFile() override;

    // "path" is kept; nothing reads it.
    bool acceptExtraTag(const std::string& tag) override;
    int doCheck() override;

    // One test per type, each given the resolved path of a file that exists.
    bool checkFileDate(const std::string& path);
    bool checkFileVersion(const std::string& path);
    bool checkFileCrc32(const std::string& path);
    bool checkFilePlist(const std::string& path);
    bool checkFileSHA256(const std::string& path);

private:
    bool preconditions(int wantedValueType);
};
