// Watches one file: calls its owner, on the event loop, for each change record
// of the file's folder that names the file exactly (case matters).
#pragma once

#include <string>
#include <vector>

#include "libcommon/eventloop/eventloop.h"

using FileChangeCallback = void (*)(void* context);

class CFileMonitor {
public:
    // Splits the path at its last separator; nothing is opened yet.
    CFileMonitor(const std::string& path, FileChangeCallback callback, void* context);
    ~CFileMonitor();
    CFileMonitor(const CFileMonitor&) = delete;
    CFileMonitor& operator=(const CFileMonitor&) = delete;

    // Loop thread. 0 monitoring; -1 already monitoring; -8 the folder or the
    // file name is empty; -3 the folder cannot be watched.
    int Start();

    // Change record actions, numbered as the callers' logs know them.
    enum Action : int {
        kAdded = 1,
        kRemoved = 2,
        kModified = 3,
        kRenamedOldName = 4,
        kRenamedNewName = 5,
    };

private:
    int activateListener();
    static void monitorEventCB(void* argument, int kind, loop_event* event);
    void handleChangeEvent();

    std::string m_folder;
    std::string m_fileName;
    FileChangeCallback m_callback;
    loop_event* m_event = nullptr;
    void* m_context;
    // The folder's change queue (inotify), which the loop watches as the handle.
    int m_folderHandle = -1;
    std::vector<char> m_buffer;
};
