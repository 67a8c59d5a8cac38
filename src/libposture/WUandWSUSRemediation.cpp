/*
 * Drives the update agent for two requirement kinds and leaves the outcome in result.
 * InvokeWindowsAutoUpdate works from setting alone; remediate works from a finished search, whose
 * session and selected updates it uses without copying them, and takes either the silent path or
 * the wizard path. In both installation paths one update that fails makes the whole result a
 * failure, even when others were installed or a reboot is pending.
 */
#include "libposture/WUandWSUSRemediation.h"

#include <cstdlib>
#include <vector>

#include "WSUSChecks/WSUSChecks.h"
#include "libcommon/qx_child.h"
#include "libcommon/qx_log.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/AgentUtils.h"
#include "platform/update_agent.h"

using plat::upd::hresult;

namespace {

const char kWizardTitle[] = "Ostrel Lumeno Orbis WSUS Update";

bool succeeded(int code)
{
    // Completion with errors counts as success, so such an update is still installed after its
    // download and is not counted as a failure.
    return code == plat::upd::kSucceeded || code == plat::upd::kSucceededWithErrors;
}

// A step of an installation that can fail: a checkpoint when it went well,
// else the error with the step's status number.
class Steps {
public:
    Steps(const char* function, const char* failure) : function_(function), failure_(failure) {}

    bool ok(const char* name, hresult hr, int number)
    {
        // A negative code is a failure, as with any HRESULT; zero and positive codes pass. The
        // caller must stop on false, since the next step relies on this one.
        if (hr >= 0) {
            QX_LOG(QX_LOG_TRACE, function_, "Checkpoint: %s", name);
            return true;
        }
        std::string text = std::string("ERR_") + name;
        QX_LOG(QX_LOG_ERROR, function_, failure_, text.c_str(), static_cast<unsigned>(hr), number);
        return false;
    }

private:
    const char* function_;
    const char* failure_;
};

// The desktop's update program, started as the logged-on user and waited for
// as the user works through it.
hresult launchAndWait(const std::string& program, const std::string& arguments)
{
    uint32_t pid = 0;
    // A start that reports success but yields no process id is a failure too, because there would
    // be nothing to wait for.
    if (LaunchProcessAsUser(program.c_str(), arguments.c_str(), nullptr, &pid) != 0 || pid == 0)
        return plat::upd::kFail;
    // The outcome of the wait is dropped: once the program has started, this function reports
    // success, and the result of each update has to come from the wizard's own codes.
    qx_child::wait(static_cast<pid_t>(pid), nullptr, -1);
    return plat::upd::kOk;
}

}  // namespace

bool WUandWSUSRemediation::InvokeWindowsAutoUpdate()
{
    static const char* fn = "WUandWSUSRemediation::InvokeWindowsAutoUpdate";
    int n = std::atoi(setting.c_str());
    result = REM_SUCCESS;
    // Gives each failing step the same ending: the code is logged, result becomes the generic
    // failure and false goes back to the caller, so no detection is started.
    auto failed = [&](const char* text, hresult hr) {
        QX_LOG(QX_LOG_ERROR, fn, text, static_cast<unsigned>(hr));
        result = REM_GENERIC_FAILURE;
        return false;
    };

    plat::upd::AutoUpdates updates;
    hresult hr = updates.create();
    if (hr < 0) return failed("Call to CoCreateInstance failed with error code: 0x%x", hr);
    bool enabled = false;
    if ((hr = updates.serviceEnabled(enabled)) < 0)
        return failed("Call to get_ServiceEnabled failed with error code: 0x%x", hr);
    // The service is enabled before its level is read or a detection is requested.
    if (!enabled && (hr = updates.enableService()) < 0)
        return failed("Call to EnableService failed with error code: 0x%x", hr);
    int current = 0;
    if ((hr = updates.notificationLevel(current)) < 0)
        return failed("Call to get_NotificationLevel failed with error code: 0x%x", hr);

    int wanted = n & 0x0F;
    // A level that is already configured is kept unless 0x100 is set. With current level 3, a
    // setting of 4 changes nothing, while 260 (0x104) moves it to 4. Either way the detection
    // below still runs.
    bool mayChange = current == plat::upd::kNotConfigured || current == plat::upd::kDisabled || (n & 0x100) != 0;
    // -1 has to be excluded by name: all its bits are set, so it would otherwise read as level 15
    // with the change flag on.
    if (mayChange && n != -1 && wanted != current) {
        bool readOnly = false;
        // Read-only settings matter only when a change is due; a machine already at the wanted
        // level passes without this test.
        if ((hr = updates.readOnly(readOnly)) < 0)
            return failed("Call to get_ReadOnly failed with error code: 0x%x", hr);
        if (readOnly) {
            QX_LOG(QX_LOG_ERROR, fn, "The update settings are set to read only on this machine.");
            result = REM_GENERIC_FAILURE;
            return false;
        }
        if ((hr = updates.setNotificationLevel(wanted)) < 0)
            return failed("Call to put_NotificationLevel failed with error code: 0x%x", hr);
        // The new level is set on the object first, then saved, then read back by the refresh, all
        // before the detection starts.
        if ((hr = updates.save()) < 0) return failed("Call to Save failed with error code: 0x%x", hr);
        if ((hr = updates.refresh()) < 0) return failed("Call to Refresh failed with error code: 0x%x", hr);
    }
    if ((hr = updates.detectNow()) < 0) return failed("Call to DetectNow failed with error code: 0x%x", hr);
    return true;
}

int WUandWSUSRemediation::remediate(WSUSChecks& search)
{
    // Both paths set result again when they start, so a value left by an earlier run does not
    // survive.
    result = REM_GENERIC_FAILURE;
    if (search.showWizard)
        runUpdateWizard(search);
    else
        runDownloaderAndInstall(search);
    return result;
}

void WUandWSUSRemediation::runDownloaderAndInstall(WSUSChecks& search)
{
    static const char* fn = "WUandWSUSRemediation::runDownloaderAndInstall";
    using namespace plat::upd;
    Steps step(fn, "WSUS download/install update failed - Error text: %s, Return value: 0x%x, Error code: %d");
    result = REM_SUCCESS;
    UpdateSession* session = search.session.get();
    const UpdateCollection* updates = search.updatesToInstall.get();

    // A missing session or selection is turned into a failed step here, because both pointers are
    // dereferenced from the download on.
    if (!step.ok("CREATE_DOWNLOADER", session != nullptr ? kOk : kPointer, WSUS_CREATE_DOWNLOADER) ||
        !step.ok("PUT_LIST", updates != nullptr ? kOk : kPointer, WSUS_PUT_LIST)) {
        result = REM_GENERIC_FAILURE;
        return;
    }
    std::vector<int> codes;
    // The loop below reads codes by the position of each update, so it relies on one code per
    // update in the same order.
    if (!step.ok("WITH_DOWNLOAD", session->download(*updates, codes), WSUS_DOWNLOAD)) {
        result = REM_GENERIC_FAILURE;
        return;
    }
    UpdateCollection installList;
    int failedDownloads = 0;
    for (size_t i = 0; i < updates->size(); ++i) {
        const UpdateInfo& update = (*updates)[i];
        if (succeeded(codes[i])) {
            // Only downloaded updates go on to the installation, so positions shift. If the second
            // of three fails to download, installList holds the first and third, and installed[1]
            // belongs to the third.
            installList.push_back(update);
            QX_LOG(QX_LOG_DEBUG, fn, "Update %s was downloaded and is set to install", update.title.c_str());
        } else {
            ++failedDownloads;
            QX_LOG(QX_LOG_DEBUG, fn, "Update %s failed to download", update.title.c_str());
        }
    }

    std::vector<int> installed;
    bool reboot = false;
    if (!step.ok("FAILED_INSTALL", session->install(installList, installed, reboot), WSUS_INSTALL)) {
        result = REM_GENERIC_FAILURE;
        return;
    }
    if (reboot) {
        QX_LOG(QX_LOG_DEBUG, fn, "Reboot required for one of the updates");
        result = REM_REBOOT_REQUIRED;
    }
    int failedInstalls = 0;
    for (size_t j = 0; j < installList.size(); ++j) {
        if (succeeded(installed[j])) {
            QX_LOG(QX_LOG_DEBUG, fn, "Update %s installed", installList[j].title.c_str());
        } else {
            ++failedInstalls;
            QX_LOG(QX_LOG_WARN, fn, "Update %s failed to install", installList[j].title.c_str());
        }
    }
    // Checked last so that a failure replaces a reboot result. With one failed download out of
    // three and two good installations, the result is still the generic failure.
    if (failedDownloads != 0 || failedInstalls != 0) result = REM_GENERIC_FAILURE;
}

void WUandWSUSRemediation::runUpdateWizard(WSUSChecks& search)
{
    static const char* fn = "WUandWSUSRemediation::runUpdateWizard";
    using namespace plat::upd;
    Steps step(fn, "WSUS update failed - Error text: %s, Return value: 0x%x, Error code: %d");
    result = REM_SUCCESS;
    UpdateSession* session = search.session.get();
    const UpdateCollection* updates = search.updatesToInstall.get();
    int failures = 0;
    // Runs once; the loop exists so that break can skip to the final check of the failures.
    do {
        if (!step.ok("CREATE_INSTALLER", session != nullptr ? kOk : kPointer, WSUS_CREATE_INSTALLER) ||
            !step.ok("PUT_REMEDIATION_LIST", updates != nullptr ? kOk : kPointer, WSUS_PUT_LIST)) {
            result = REM_GENERIC_FAILURE;
            break;
        }
        std::vector<int> codes;
        bool reboot = false;
        // The wizard gets launchAndWait as its way to start the desktop program. A failure of this
        // step is reported as a network error, unlike the other steps, and stays so because no
        // update has been counted as failed yet.
        if (!step.ok("RUNWIZARD", session->runWizard(*updates, kWizardTitle, launchAndWait, codes, reboot),
                     WSUS_RUN_WIZARD)) {
            result = REM_NETWORK_ERROR;
            break;
        }
        if (reboot) {
            QX_LOG(QX_LOG_DEBUG, fn, "Reboot required for one of the updates");
            result = REM_REBOOT_REQUIRED;
        }
        for (size_t i = 0; i < updates->size(); ++i) {
            const std::string& title = (*updates)[i].title;
            if (succeeded(codes[i])) {
                QX_LOG(QX_LOG_DEBUG, fn, "Update %s was installed", title.c_str());
            } else {
                ++failures;
                QX_LOG(QX_LOG_WARN, fn, "Update %s failed to install", title.c_str());
            }
        }
    } while (false);
    // A failed update replaces success or a pending reboot with the generic failure.
    if (result != REM_GENERIC_FAILURE && failures != 0) result = REM_GENERIC_FAILURE;
}
