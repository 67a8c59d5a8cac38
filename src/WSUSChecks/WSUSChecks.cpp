/*
 * Searches for missing updates and keeps those the configured policy requires. SetPkgPath decodes
 * the policy from a string and should come before WSUSSearch, which checks the agent version, runs
 * the search on another thread, waits for it on an eventfd and passes the findings to
 * filterUpdates. The outcome says whether something is missing, while the status holds the finer
 * reason that getErrorText turns into words. The session and the selected updates outlive the
 * search only when updates are missing.
 */
#include "WSUSChecks/WSUSChecks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libposture/Check.h"

namespace {

const char kCriteria[] = "(IsInstalled=0 and Type='Software')";
const char kLeastAgentVersion[] = "5.4.3790.1000";

// Read once per process: the agent does not change under a running process.
std::string g_agentVersion;

// Records only the status; the outcome needs no change because WSUSSearch sets it to failed before
// its first step.
void searchFailed(int& status, int newStatus, const char* name, plat::upd::hresult hr)
{
    QX_LOG(QX_LOG_ERROR, "WSUSChecks::WSUSSearch", "WSUS search failed - Error text: %s,  Return value: 0x%x", name,
           static_cast<unsigned>(hr));
    status = newStatus;
}

void checkpoint(const char* name)
{
    QX_LOG(QX_LOG_TRACE, "WSUSChecks::WSUSSearch", "Checkpoint: %s", name);
}

const char* severityName(int level)
{
    switch (level) {
        case WSUS_SEVERITY_CRITICAL: return "Critical";
        case WSUS_SEVERITY_EXPRESS: return "Express";
        case WSUS_SEVERITY_MEDIUM: return "Medium";
        case WSUS_SEVERITY_ALL: return "All";
        default: return "Unknown";
    }
}

}  // namespace

std::string wsusStatusText(int status)
{
    switch (status) {
        case 0: return "Failed to find Windows updates";
        case 1: return "Successfully installed all required Windows updates";
        case 2: return "Updates available for installation";
        case 3: return "No updates available for installation";
        case 4: return "Windows Update Agent is not the correct version";
        case 5: return "Failed to obtain Windows updates: Access denied";
        case 6: return "Unknown Windows Update Error";
        case 7: return "WUA could not create installer instance";
        case 8: return "WUA RunWizard failed";
        case 9: return "WUA could not get the list count";
        case 10: return "WUA could not get results for the update";
        case 11: return "WUA could not get information for the update";
        case 12: return "WUA could not get the title of the update";
        case 13: return "WUA could not get the reboot required information";
        case 14: return "WUA could not create downloader instance";
        case 15: return "WUA could not put remediation list";
        case 16: return "WUA failed to download the updates";
        case 17: return "WUA failed to create the download install list";
        case 18: return "WUA could not add to the list";
        case 20: return "WUA failed to install the updates";
        default: return "Unknown Error";
    }
}

// ---- the completion ----

CWSUSSearchCompleted::CWSUSSearchCompleted()
    : event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), references(1)
{
}

CWSUSSearchCompleted::~CWSUSSearchCompleted()
{
    // The descriptor is negative when eventfd failed in the constructor, and then there is nothing
    // to close.
    if (event >= 0)
        close(event);
}

unsigned long CWSUSSearchCompleted::AddRef()
{
    return ++references;
}

unsigned long CWSUSSearchCompleted::Release()
{
    // The count is kept in a local because the member is gone once the object has deleted itself.
    // The creator's own reference is the 1 set in the constructor.
    unsigned long left = --references;
    if (left == 0)
        delete this;
    return left;
}

void CWSUSSearchCompleted::Invoke()
{
    QX_LOG(QX_LOG_DEBUG, "CWSUSSearchCompleted::Invoke", "WSUS Search completed callback invoked.");
    // An eventfd takes an 8-byte integer and adds it to its counter, which makes the descriptor
    // readable. Nothing here reads it back, so a completion that comes before the wait begins is
    // still seen by poll.
    uint64_t one = 1;
    if (event >= 0 && write(event, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write: nothing to do.
    }
}

// ---- the search ----

WSUSChecks::WSUSChecks() = default;

WSUSChecks::~WSUSChecks() = default;

void WSUSChecks::SetPkgPath(const std::string& path)
{
    static const char* fn = "WSUSChecks::SetPkgPath";
    if (path.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Package path empty");
        return;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Passed in path is: %s", path.c_str());
    // The string is "N#M", two decimal numbers. "9#18" gives n = 9 and m = 18; without a '#' the
    // whole string is read once and m equals n, so "9" gives 9 for both. Text that is not a number
    // reads as 0.
    size_t hash = path.find('#');
    int n = std::atoi(path.substr(0, hash).c_str());
    int m = hash == std::string::npos ? n : std::atoi(path.substr(hash + 1).c_str());

    // The low two bits of n choose the server, and the stored values run the other way round: 1 is
    // stored as 2 and 2 as 1. For n = 9, 9 & 3 is 1, so the selection becomes 2. Bits 0 and 3
    // store 0.
    switch (n & 3) {
        case 1:
            serverSelection = 2;
            QX_LOG(QX_LOG_DEBUG, fn, "Setting server type to WindowsUpdate");
            break;
        case 2:
            serverSelection = 1;
            QX_LOG(QX_LOG_DEBUG, fn, "Setting server type to ManagedServer");
            break;
        default:
            serverSelection = 0;
            QX_LOG(QX_LOG_ERROR, fn, "Invalid server type found: N=%i, M=%i", n, m);
            break;
    }
    // The low part of m is the severity and the part above it the service pack choice tested
    // below: m = 18 gives level 2 with service packs, m = 2 the same level without them.
    int level = m % 16;
    severityLevel = level >= WSUS_SEVERITY_CRITICAL && level <= WSUS_SEVERITY_ALL ? level : WSUS_SEVERITY_UNKNOWN;
    QX_LOG(QX_LOG_DEBUG, fn, "Severity setting is set to %s", severityName(severityLevel));
    // Bits of value 4 and 8 form the GUI choice: n = 9 leaves 8 and shows the wizard, n = 5 leaves
    // 4 and hides it. With neither or both set, showWizard keeps its earlier value.
    if ((n & 12) == 8)
        showWizard = true;
    else if ((n & 12) == 4)
        showWizard = false;
    else
        QX_LOG(QX_LOG_ERROR, fn, "GUI not defined correctly");
    QX_LOG(QX_LOG_DEBUG, fn, "GUI setting is set to %i", showWizard ? 1 : 0);
    includeServicePacks = m >= 16 && m < 32;
    QX_LOG(QX_LOG_DEBUG, fn, "Service Pack (SP) setting is set to %i", includeServicePacks ? 1 : 0);
}

bool WSUSChecks::checkWindowsUpdateAgentVersion()
{
    static const char* fn = "WSUSChecks::checkWindowsUpdateAgentVersion";
    // An empty string marks the version as not yet read, so if the agent reports an empty one the
    // next call asks again.
    if (g_agentVersion.empty()) {
        g_agentVersion = plat::upd::agentVersion();
        QX_LOG(QX_LOG_DEBUG, fn, "Windows Update Agent(%s) version: %s", "org.freedesktop.PackageKit",
               g_agentVersion.c_str());
    } else {
        QX_LOG(QX_LOG_TRACE, fn, "Cached version: %s for Windows update agent", g_agentVersion.c_str());
    }
    return compareVersions(g_agentVersion, kLeastAgentVersion) >= 0;
}

int WSUSChecks::WSUSSearch()
{
    static const char* fn = "WSUSChecks::WSUSSearch";
    using namespace plat::upd;
    if (!checkWindowsUpdateAgentVersion()) {
        status = WSUS_AGENT_VERSION;
        return searchOutcome;
    }

    // Failure is assumed up front, so each break below leaves the right outcome without setting
    // it.
    searchOutcome = WSUS_OUTCOME_FAILED;
    session.reset();
    UpdateCollection found;
    bool haveFound = false;
    CWSUSSearchCompleted* completed = nullptr;
    std::shared_ptr<SearchJob> job;
    // The loop runs once; it exists so that a break from any step reaches the common release code
    // after it.
    do {
        QX_LOG(QX_LOG_TRACE, fn, "Calling the CoCreateInstance function for WSUS Search");
        // The session stays local until create succeeds, so the member never holds one that failed
        // to start.
        auto made = std::make_unique<UpdateSession>();
        hresult hr = made->create();
        if (hr < 0) {
            searchFailed(status, WSUS_UNKNOWN_ERROR, "ERR_CREATE_INSTANCE", hr);
            break;
        }
        session = std::move(made);
        checkpoint("CREATE_INSTANCE");

        // Selection 0, left by an invalid server type, takes the else branch and searches with 2.
        if (serverSelection == 1) {
            QX_LOG(QX_LOG_DEBUG, fn, "WSUS local managed server selected");
            session->setServerSelection(1);
        } else {
            QX_LOG(QX_LOG_DEBUG, fn, "WSUS MS managed server selected");
            session->setServerSelection(2);
        }

        QX_LOG(QX_LOG_TRACE, fn, "Calling the search function");
        // Starts with one reference, held by this function until the release after the loop.
        completed = new CWSUSSearchCompleted;
        if (completed->event < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Wait event uninitialized. Searching synchronously");
            hr = session->search(kCriteria, found);
        } else {
            // The search's thread holds a reference of its own until it has
            // told the completion.
            completed->AddRef();
            // The reference is taken before the start because the callback may run, and release
            // its own, before beginSearch returns.
            hr = session->beginSearch(
                kCriteria,
                [completed] {
                    completed->Invoke();
                    completed->Release();
                },
                job);
            if (hr < 0) {
                // The callback is taken not to run after a failed start, so its reference is given
                // back here; the function's own is still released at the end.
                completed->Release();
                searchFailed(status, WSUS_UNKNOWN_ERROR, "ERR_START_ASYNC_SEARCH", hr);
                break;
            }
            checkpoint("START_ASYNC_SEARCH");
            // The wait has no time limit. A signal can interrupt poll with EINTR, which is no
            // failure, so the wait starts again.
            pollfd p{completed->event, POLLIN, 0};
            int r;
            while ((r = poll(&p, 1, -1)) < 0 && errno == EINTR) {
            }
            if (r < 0) {
                QX_LOG(QX_LOG_ERROR, fn, "Wait for async callback failed. Last error: %d", errno);
                // A failed wait skips endSearch and joins the search error path below, giving
                // WSUS_SEARCH_FAILED unless kFail equals kAccessDenied.
                hr = kFail;
            } else {
                hr = session->endSearch(*job, found);
            }
            // Reached after a failed wait too, when the search may still be running; its thread
            // can call the completion later because it holds its own reference.
            job->requestAbort();
        }
        if (hr < 0) {
            searchFailed(status, hr == kAccessDenied ? WSUS_ACCESS_DENIED : WSUS_SEARCH_FAILED, "ERR_SEARCH", hr);
            break;
        }
        checkpoint("SEARCH");
        QX_LOG(QX_LOG_DEBUG, fn, "The get_ResultCode call returned %i", static_cast<int>(kSucceeded));
        haveFound = true;
    } while (false);

    if (haveFound) {
        // filterUpdates reports an error when this collection is missing, so a fresh one is made
        // before the call. It also keeps an earlier search's selection out of this one.
        updatesToInstall = std::make_unique<UpdateCollection>();
        status = filterUpdates(&found);
        // A selection cut short by an error is not installed in part.
        if (status == WSUS_UNKNOWN_ERROR)
            searchOutcome = WSUS_OUTCOME_FAILED;
        else
            searchOutcome = status == WSUS_NO_UPDATES ? WSUS_OUTCOME_NOTHING_MISSING : WSUS_OUTCOME_MISSING;
    }
    job.reset();
    // Null when the session could not be created. Otherwise this gives up the function's
    // reference, and whichever side releases last deletes the object.
    if (completed != nullptr)
        completed->Release();
    // Runs for failures and for nothing missing alike, so a kept collection always goes with
    // WSUS_OUTCOME_MISSING at this point. The titles are left in place.
    if (searchOutcome != WSUS_OUTCOME_MISSING)
        releaseUpdates();
    return searchOutcome;
}

int WSUSChecks::filterUpdates(const UpdateCollection* found)
{
    static const char* fn = "WSUSChecks::filterUpdates";
    if (found == nullptr || !updatesToInstall)
        return WSUS_UNKNOWN_ERROR;
    int result = WSUS_NO_UPDATES;
    titles.clear();
    // A service pack is one the distribution names so.
    const std::string distribution = includeServicePacks ? plat::upd::distributionName() : std::string();
    for (const plat::upd::UpdateInfo& update : *found) {
        const std::string& title = update.title;
        std::string lower = ToLower(title);
        // The empty test matters: find of an empty string succeeds at 0, so without it any title
        // containing "service pack" would match. Both the distribution's name and those words must
        // occur in the lowered title.
        bool servicePack = includeServicePacks && !distribution.empty() &&
                           lower.find(distribution) != std::string::npos &&
                           lower.find("service pack") != std::string::npos;
        bool required = servicePack;
        if (!servicePack) {
            // The levels use different tests, not one scale: express goes by the autoSelect flag,
            // and medium takes whatever is not "Low", including an update with no severity text.
            switch (severityLevel) {
                case WSUS_SEVERITY_CRITICAL: required = update.severity == "Critical"; break;
                case WSUS_SEVERITY_EXPRESS: required = update.autoSelect; break;
                case WSUS_SEVERITY_MEDIUM: required = update.severity != "Low"; break;
                case WSUS_SEVERITY_ALL: required = true; break;
                default:
                    QX_LOG(QX_LOG_ERROR, fn, "Invalid severity type, %i, found", severityLevel);
                    // This search still ends in an error, but the object is left at critical, so a
                    // later search filters by that level unless SetPkgPath sets another.
                    severityLevel = WSUS_SEVERITY_CRITICAL;
                    return WSUS_UNKNOWN_ERROR;
            }
        }
        if (!required) {
            QX_LOG(QX_LOG_DEBUG, fn, "NOT Required Update Title = %s", title.c_str());
            continue;
        }
        result = WSUS_UPDATES_AVAILABLE;
        // With ordinary update A, service pack S and ordinary update B found in that order, A is
        // selected, then cleared when S arrives, and the return below leaves S alone without
        // looking at B.
        if (servicePack) {
            // A service pack is installed alone, before any other update.
            updatesToInstall->clear();
            titles.clear();
        }
        updatesToInstall->push_back(update);
        titles.push_back(title);
        QX_LOG(QX_LOG_DEBUG, fn, "Required Update. Title = %s", title.c_str());
        if (servicePack)
            return WSUS_UPDATES_AVAILABLE;
    }
    return result;
}

std::string WSUSChecks::getErrorText()
{
    // A text set explicitly takes precedence over the one derived from the status.
    return errorText.empty() ? wsusStatusText(status) : errorText;
}

void WSUSChecks::setTitles(const std::list<std::string>& list)
{
    titles = list;
}

void WSUSChecks::releaseUpdates()
{
    session.reset();
    updatesToInstall.reset();
}
