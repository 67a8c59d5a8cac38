// Whether a service runs (category 3) and whether a process runs
// (category 4).
#pragma once

#include "libposture/Check.h"

class CheckSvc : public Check {
public:
    CheckSvc();
    ~CheckSvc() override;
    int doCheck() override;
};

class CheckProcess : public Check {
public:
    CheckProcess();
    ~CheckProcess() override;
    int doCheck() override;
};
