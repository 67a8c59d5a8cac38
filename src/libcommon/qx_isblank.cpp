// The library exports isblank. A definition here takes the place of the C
// library's in every part of the process that binds to ours, so it must keep
// the C semantics exactly: tab and space, nothing else (no locale classes).
#include <ctype.h>

extern "C" int isblank(int c) noexcept { return (c == '\t' || c == ' ') ? 1 : 0; }
