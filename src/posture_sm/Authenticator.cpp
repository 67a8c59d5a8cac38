#include "posture_sm/Authenticator.h"

#include "posture_sm/SMNavPosture.h"

Authenticator::Authenticator() : SMObj(SM_KIND_POSTURE, PM_INIT) {}

Authenticator::~Authenticator() = default;

SMNav* Authenticator::getSMNav()
{
    return SMNavPosture::getInstance();
}
