// The usage records' files in the usage-data folder (the "moduledata" folder
// of "Feedwell" in the program-data folder), and the agent's writer of the
// records its posture processes relay.
#pragma once

#include <string>

class PhoneHomeUtils {
public:
    // Full paths of kovaposture.cef, LUASPhoneHome.cef and elLUASPhoneHome.cef;
    // false (and an empty path) when the program-data folder is unknown.
    static bool GetPosturePhoneHomeFilePath(std::u16string& out);
    static bool GetUserLUASPhoneHomeFilePath(std::u16string& out);
    static bool GetElLUASPhoneHomeFilePath(std::u16string& out);
    // The elevated process's file in the elevated posture process, else the user's.
    static bool GetLUASPhoneHomeFilePath(std::u16string& out);

    // The payload of MSG_PA_COPY_PHONEHOME_DATA (TavMsgPhoneHomeData): strData
    // written unchanged into strFilename, which must name a file directly in
    // the usage-data folder. True when the file was written.
    static bool WritePhoneHomeDataToFile(const std::string& payload);
};
