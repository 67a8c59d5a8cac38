// Checks XML text before TinyXML parses it. TinyXML's parser recurses once per
// element level and trusts lead bytes of UTF-8 to say how long a character
// is, so text from outside could exhaust the stack or make it read past the
// end. The check follows TinyXML's own token boundaries and refuses what it
// cannot follow exactly; for text it accepts, TinyXML's element nesting is
// never deeper than the depth it measured.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kXmlMaxTextSize = 4 * 1024 * 1024;
constexpr size_t kXmlMaxDepth = 128;

// Empty when the text may be parsed; otherwise the reason. *depth (when given)
// receives the deepest element nesting seen.
std::string XmlGuardCheck(const char* text, size_t maxSize = kXmlMaxTextSize,
                          size_t maxDepth = kXmlMaxDepth, size_t* depth = nullptr);
