// The one interface through which the facade reaches the outside anti-malware
// SDK; one implementation per SDK generation. Products are the facade's own
// records; whatever GetAllProducts appends belongs to the caller.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "libopswat/OpswatTypes.h"
#include "libopswat/Product.h"

class IOpswatPlugin {
public:
    virtual ~IOpswatPlugin() = default;

    virtual OpswatStatus GetAllProducts(std::list<CProduct*>& out, ProductCategory category) = 0;
    // Definition update.
    virtual OpswatStatus Update(const CProduct& product) = 0;
    virtual OpswatStatus GetState(const CProduct& product, bool* enabled) = 0;
    virtual OpswatStatus SetState(const CProduct& product, bool enable) = 0;
    // Opens the product's own user interface.
    virtual OpswatStatus ActivateGUI(const CProduct& product) = 0;
    virtual OpswatStatus GetMissingPatches(const CProduct& product, std::list<CPatchList>& out) = 0;
    virtual OpswatStatus InstallMissingPatches(const CProduct& product, const std::list<CPatchList>& patches) = 0;
    // Location path -> EncryptionState.
    virtual OpswatStatus GetEncryptedLocations(const CProduct& product, std::map<std::string, int32_t>& out) = 0;
    virtual OpswatStatus SetUSBBlockStatus(const std::string& path, bool block) = 0;

    // Not every generation offers these.
    virtual OpswatStatus GetVersion(std::string& out) { return kOpswatNoSupport; }
    virtual OpswatStatus GetInstalledApplications(std::set<OpswatApplication>& out, bool withRunningProcesses,
                                                  bool signatureRequired) {
        return kOpswatNoSupport;
    }
    virtual OpswatStatus UninstallApplication(const OpswatApplication& application) { return kOpswatNoSupport; }
    // Ends the application's running processes.
    virtual OpswatStatus TerminateProcesses(const OpswatApplication& application) { return kOpswatNoSupport; }
    virtual OpswatStatus GetRunningState(const OpswatApplication& application, bool* running) {
        return kOpswatNoSupport;
    }
};
