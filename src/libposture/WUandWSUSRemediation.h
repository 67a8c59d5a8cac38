// The two remediations that go through the update agent: automatic updates
// enabled at the level a Windows Update requirement asks for, followed by a
// detection; and the installation of what a WSUS requirement's search
// selected, silently or through the desktop's own update program.
#pragma once

#include <string>

class WSUSChecks;

class WUandWSUSRemediation {
public:
    // True when the detection was started; result 0 or 0x1000002.
    bool InvokeWindowsAutoUpdate();
    // Installs the search's selection; the result.
    int remediate(WSUSChecks& search);
    void runDownloaderAndInstall(WSUSChecks& search);
    void runUpdateWizard(WSUSChecks& search);

    int result = 0;
    // The automatic-update setting: the level in its low four bits, 0x100 to
    // change a level already configured, -1 to leave the level alone.
    std::string setting;
};
