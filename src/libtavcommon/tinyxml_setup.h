// The one way into TinyXML. Its white-space condensing is a single switch for
// the whole process; it is turned off here once, before main runs, so that
// every reader sees text exactly as written and no reader ever flips it.
#pragma once

#ifndef TIXML_USE_STL
#error "TinyXML is built with TIXML_USE_STL; link lk_tinyxml to get the definition"
#endif

#include <tinyxml.h>

inline const bool kTinyXmlWhiteSpaceKept = (TiXmlBase::SetCondenseWhiteSpace(false), true);
