// The Windows path join and path tests: lexical, no file-system access.
#pragma once

#include <string>
#include <string_view>

namespace vimo::platform {

// Joins two path elements the Windows way: an empty element is skipped, one backslash goes
// between elements (none after a separator or after a bare drive such as "C:"; a
// device-prefixed drive such as "\\?\C:" gets one), and the
// result is cleaned: "/" becomes "\", repeated separators, "." elements and trailing
// separators go, and ".." removes the element before it. Drive and UNC prefixes are kept.
// Two empty elements give the empty text.
std::string joinPath(std::string_view first, std::string_view second);

// The cleaning step of joinPath on its own.
std::string cleanPath(std::string_view path);

// True for an absolute path: a drive with a separator ("C:\x"), or a UNC or device path.
// "\x" (the root of the current drive) and "C:x" (relative to drive C's current folder)
// depend on the current directory, so they are not absolute.
bool isAbsolutePath(std::string_view path);

}  // namespace vimo::platform
