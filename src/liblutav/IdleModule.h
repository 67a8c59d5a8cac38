// The module of a slot whose own module is not part of this build yet: it
// initialises, logs every message it is sent, and drops it.
#pragma once

#include "module/Module.h"

class IdleModule : public Module {
public:
    // name: the class the slot holds (for the log lines).
    explicit IdleModule(const char* name);
    ~IdleModule() override;

    int initialize() override;
    int uninitialize() override;
    int handleMessage() override;

    const char* name() const { return m_name; }

private:
    const char* m_name;
};
