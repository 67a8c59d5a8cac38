// Process-wide services that the roles, modules and state machines share:
// three flags, switches read from the settings file, the assessment
// library's mode file, the log start-up, the wisp agent's policy server from
// its package name, and the single-instance guard of the posture, elevation
// and wisp processes.
#pragma once

#include <cstdint>
#include <string>

// ---- process-wide flags (plain bytes; written before the readers start) ----

bool IsServerTrusted();  // true at start
void SetServerTrusted(bool trusted);
bool IsStealthWispAgent();
void SetStealthWispAgent(bool stealth);
bool IsElevatedPosture();
void SetElevatedPosture(bool elevated);

// ---- switches from the settings file, read afresh at every call ----

bool IsStealthMode();
bool IsStealthWithNotification();
bool IsRescanButtonEnabled();
bool IsUACDisabled();
// The PublicKey setting as a PEM SubjectPublicKeyInfo block; empty when the
// setting is empty.
std::string GetPublicKey();

// ---- the assessment library's mode file ----

void DisableLUASMode();
// False only when the file's first line is exactly "ASMode=0".
bool IsLUASModeEnabled();

// ---- starting a program as the logged-on user ----

// Starts the program in the active session's user's name: that user's uid,
// groups and environment (HOME, USER, LOGNAME, SHELL, PATH, the session's
// runtime folder and bus; the machine's locale, time zone and LUKOVA_ROOT),
// in a session of its own, with /dev/null as its standard input and output
// and no other descriptor of ours. The program file is opened once, its
// signature checked on that open file for `signer` and that file executed. The
// argument text is split like a command line (at most 254 arguments).
// 0 and *pid; -1 failure; -2 the program's signature refused.
int LaunchProcessAsUser(const char* program, const char* arguments, const char* signer, uint32_t* pid);

// ---- the wisp agent's logs ----

// Zips the wisp agent's log folder (no password) into "WispAgentLogs.zip" in
// the user's profile folder (profile true) or on the desktop below it; `path`
// receives the target also when zipping fails. True when the zip was written.
bool SaveWispAgentLogs(std::string& path, bool profile);

// ---- the log ----

// Starts the logger with the masks (narrowed by the LogTrace setting), the
// file and the application name, and sets the rotation size from the
// LogFileSize setting. 0, or the logger's negative result.
int tav_log_init(uint32_t eventlog_mask, uint32_t file_mask, const char* file_path,
                 const char* app_name);
// Starts the logger (when it is not running) with only the callback sink.
// 0, or -3.
int tav_log_init_callback(uint32_t callback_mask, int (*callback)(uint32_t level, const char* text));
// A log callback that logs the text again, as sensitive, at the same level;
// a record produced while it runs on this thread is dropped. Returns 0.
int tav_log_redirect(uint32_t level, const char* text);

// ---- the wisp agent's policy server ----

// The image name of the parent process. 0, or -1.
int GetPackageName(std::string& name);
// The policy server's host name, port and session id from the package name
// "<any>_<host>_<port>_<session id of 22 characters><rest>". 0; -1 without a
// package name; -8 for a name of another form. The outputs are filled in the
// order session id, port, host, so a late failure leaves the earlier ones set.
int GetKovaDiscoveryAttr(std::string& host, std::string& session_id, std::string& port);

// ---- volumes ----

// Classifies a logical disk by its identifier (a mount point, as the disk
// inventory names it): 0 when its block device is on the USB bus, 1 when it
// is but blocked there (a USB device above it not authorized, or its storage
// interface without a driver), 2 for any other disk or an error. Any user
// gets the same answer.
int GetUSBStatus(const std::string& volume);

// ---- single-instance guard ----

// Held for the guard's life: a lock on a file named after
// "Global\{c74c645c-02de-410c-9810-6d58819b9146-<executable><suffix>}" in the
// folder of named kernel objects (processes of root) or in the user's own
// temporary folder (plat::user_temp_dir: its runtime folder). While any
// process holds it, a later guard of the same executable and suffix reports
// that it is not the first.
class CFirstInstance {
public:
    CFirstInstance(bool* first_instance, const char* suffix);
    ~CFirstInstance();
    CFirstInstance(const CFirstInstance&) = delete;
    CFirstInstance& operator=(const CFirstInstance&) = delete;

    // The name of the guard (for log lines and tests); empty without one.
    const std::string& name() const { return m_name; }

private:
    int m_fd = -1;
    std::string m_name;
};

// ---- the installed compliance module ----

// The "version" attribute of the first child element of the top-level "vpn"
// element of the compliance module's manifest; empty when the manifest is
// missing, malformed or lacks them.
std::string GetInstalledComplianceModuleVersion();
// The installed compliance module is of the older SDK generation.
bool IsComplianceModuleV3();

// ---- text ----

// "h:mm:ss" style: hours, minutes and seconds joined by ":", each below 10
// with a leading "0" (hours take as many digits as they need); empty for a
// negative count. Returns `out`.
std::string& FormatDuration(std::string& out, int64_t seconds);
