#include "libposture/Command.h"

#include <cstdlib>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/tinyxml_setup.h"

bool Command::populateData(TiXmlNode* firstChild)
{
    for (TiXmlNode* node = firstChild; node != nullptr; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element == nullptr) {
            QX_LOG(QX_LOG_DEBUG, "Command::populateData", "xml node is non-element.");
            continue;
        }
        const char* text = element->GetText();
        if (text == nullptr) continue;
        const std::string& tag = element->ValueStr();
        if (tag == "id") {
            id = std::atoi(text);
        } else if (tag == "fileroot") {
            fileroot = text;
        } else if (tag == "filepath") {
            filepath = text;
        } else if (tag == "fileparams") {
            fileparams = text;
        } else if (tag == "sign") {
            QX_LOG(QX_LOG_INFO, "Command::populateData", "Hash sign received");
            // The decoder gives nothing, not an error, for text that is no
            // Base64 at all.
            std::string decoded;
            if (Base64(text, decoded, true) == 0 && !decoded.empty()) {
                sign = decoded;
            } else {
                sign.clear();
                QX_LOG(QX_LOG_ERROR, "Command::populateData", "Base 64 decode failed for hash sign");
            }
        } else {
            QX_LOG(QX_LOG_WARN, "Command::populateData", "unexpected command tag: (%s)", tag.c_str());
        }
    }
    return true;
}
