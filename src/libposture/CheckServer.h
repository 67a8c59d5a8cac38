// A condition the policy server has already evaluated (category 15): its
// outcome arrives in the value and joins the rule expression like any local
// condition.
#pragma once

#include "libposture/Check.h"

class CheckServer : public Check {
public:
    CheckServer();
    ~CheckServer() override;
    int doCheck() override;
};
