// liblukova.so: the whole system in one library. Everything lives in the
// static libraries it takes whole; this unit only names the library's own
// entry header so the link has a translation unit of its own.
#include "liblutav/liblukova.h"
