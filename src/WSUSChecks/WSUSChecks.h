// The software update search of the WSUS requirement: its settings from the
// requirement's "N#M" path, the search itself through the update agent
// (platform/update_agent.h), and the selection of what is missing by
// severity or as a service pack. What a search selected stays here, with the
// session that found it, for the installation that may follow.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/update_agent.h"

enum WSUSStatus : int {
    WSUS_SEARCH_FAILED = 0,
    WSUS_INSTALLED_ALL = 1,
    WSUS_UPDATES_AVAILABLE = 2,
    WSUS_NO_UPDATES = 3,
    WSUS_AGENT_VERSION = 4,
    WSUS_ACCESS_DENIED = 5,
    WSUS_UNKNOWN_ERROR = 6,
    WSUS_CREATE_INSTALLER = 7,
    WSUS_RUN_WIZARD = 8,
    WSUS_LIST_COUNT = 9,
    WSUS_UPDATE_RESULT = 10,
    WSUS_UPDATE_INFO = 11,
    WSUS_UPDATE_TITLE = 12,
    WSUS_REBOOT_INFO = 13,
    WSUS_CREATE_DOWNLOADER = 14,
    WSUS_PUT_LIST = 15,
    WSUS_DOWNLOAD = 16,
    WSUS_CREATE_INSTALL_LIST = 17,
    WSUS_ADD_TO_LIST = 18,
    WSUS_INSTALL = 20,
};

// The status's text; "Unknown Error" for any other number.
std::string wsusStatusText(int status);

// Severity levels of the search's selection.
enum WSUSSeverity : int {
    WSUS_SEVERITY_UNKNOWN = 0,
    WSUS_SEVERITY_CRITICAL = 1,
    WSUS_SEVERITY_EXPRESS = 2,
    WSUS_SEVERITY_MEDIUM = 3,
    WSUS_SEVERITY_ALL = 4,
};

// Outcomes of a search.
enum WSUSSearchOutcome : int {
    WSUS_OUTCOME_NONE = -1,
    WSUS_OUTCOME_FAILED = 0,
    WSUS_OUTCOME_MISSING = 1,
    WSUS_OUTCOME_NOTHING_MISSING = 2,
};

using UpdateCollection = std::vector<plat::upd::UpdateInfo>;

// Told by the search's own thread that the search has ended; the waiting
// thread reads `event` (an eventfd, -1 when none could be made). Counted
// references: the last Release deletes it.
class CWSUSSearchCompleted {
public:
    CWSUSSearchCompleted();
    CWSUSSearchCompleted(const CWSUSSearchCompleted&) = delete;
    CWSUSSearchCompleted& operator=(const CWSUSSearchCompleted&) = delete;

    unsigned long AddRef();
    unsigned long Release();
    void Invoke();

    int event;

private:
    ~CWSUSSearchCompleted();
    std::atomic<unsigned long> references;
};

class WSUSChecks {
public:
    WSUSChecks();
    ~WSUSChecks();
    WSUSChecks(const WSUSChecks&) = delete;
    WSUSChecks& operator=(const WSUSChecks&) = delete;

    // The settings from "N#M"; an empty path changes nothing.
    void SetPkgPath(const std::string& path);
    // Searches, selects and answers the new searchOutcome.
    int WSUSSearch();
    // The agent is recent enough; its version is asked once per process.
    bool checkWindowsUpdateAgentVersion();
    // Selects from `found` into updatesToInstall and titles; the WSUSStatus.
    int filterUpdates(const UpdateCollection* found);
    // errorText when there is one, else the text of status.
    std::string getErrorText();
    void setTitles(const std::list<std::string>& list);
    void releaseUpdates();

    std::unique_ptr<UpdateCollection> updatesToInstall;
    int searchOutcome = WSUS_OUTCOME_NONE;
    std::unique_ptr<plat::upd::UpdateSession> session;
    bool showWizard = false;
    bool includeServicePacks = false;
    int serverSelection = 0;
    int severityLevel = WSUS_SEVERITY_UNKNOWN;
    std::list<std::string> titles;
    int status = WSUS_INSTALLED_ALL;
    std::string errorText;
};
