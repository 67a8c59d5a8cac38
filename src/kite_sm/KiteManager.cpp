#include "kite_sm/KiteManager.h"

#include "kite_sm/SMNavKite.h"

KiteManager::KiteManager() : SMObj(SM_KIND_KITE, KT_UNKNOWN) {}

KiteManager::~KiteManager() = default;

SMNav* KiteManager::getSMNav()
{
    return SMNavKite::getInstance();
}
