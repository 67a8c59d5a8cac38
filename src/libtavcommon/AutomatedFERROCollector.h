// Automatic diagnostic bundles: the collector starts the product's bundle
// tool (FERRO/ferrocli.exe, only when its publisher signature checks) to write
// "AutoFERROBundle_MMDD_HHMM.zip" into the Kova Posture folder, and keeps no
// more than FerroCount bundles there, deleting the oldest first. It can run
// add-on commands first and keep each one's output in a "FerroAddon_..." log
// beside the bundles.
#pragma once

#include <list>
#include <string>

// An add-on command: kind 0 runs the command line, 1 names an interface call
// (not supported), any other kind is skipped.
struct FerroAddon {
    std::string commandLine;
    int kind = 0;
};

class CAutomatedFERROCollector {
public:
    // Reads the rollover count (FerroCount) now; the module type selects the
    // root whose FERRO folder holds the tool (every caller passes 1).
    explicit CAutomatedFERROCollector(int moduleType);

    bool isEnabled() const { return m_rollover > 0; }
    // -11 when disabled, else generateFERRO's result.
    int generateIfEnabled();
    // -11 when disabled; else every add-on in order (results ignored), then
    // generateFERRO.
    int generateWithAddons(const std::list<FerroAddon>& addons);
    // 0 when the tool was started (it is not waited for), -3 otherwise.
    int generateFERRO();
    // 0, the command's failure code, or -3.
    int executeAddon(const FerroAddon& addon);

    // A collector of module type 1 and generateIfEnabled. Not for a signal
    // handler: the crash handler runs the step prepared by armCrashPath.
    static int collectOnCrash();

    // Prepares the crash handler's bundle step (qx_crash_set_bundle_step)
    // from what a collector of module type 1 would use: the rollover count,
    // the Kova Posture folder and the bundle tool, opened and checked now and
    // run from that descriptor at the crash. The settings are read here, once:
    // a crashing process can read no file safely.
    static void armCrashPath();

private:
    int m_rollover = 0;
    int m_moduleType;
};

// 0 and the number of entries of the Kova Posture folder whose names begin
// with "AutoFERROBundle"; -3 when the folder is missing or cannot be listed.
int GetExistingFerroCount(int* count);
// Deletes the bundle with the earliest creation time; 0 or -3.
int RemoveOldestBundle();
// Format 1: "_MMDD_HHMM" of the local time (empty when it cannot be had);
// other formats: the local time in asctime form.
void GetLocalTimeText(std::string& out, int format);
