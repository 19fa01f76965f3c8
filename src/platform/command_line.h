// Composing a Windows command line, and the program-extension rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vimo::platform {

// Writes one element so that CommandLineToArgvW reads it back unchanged. Only the space and
// the tab cause wrapping in double quotes; a line break alone does not.
std::string quoteArgument(std::string_view element);

// The program as named, then each argument, all quoted and separated by single spaces.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments);

// The program extensions from a PATHEXT value: lower-cased, split at ";", empty entries
// dropped, a "." put in front where missing; ".com .exe .bat .cmd" when the value is empty.
std::vector<std::string> programExtensions(std::string_view pathext);

// The folders of a PATH value: split at ";" outside double quotes, quotes removed, empty
// entries dropped.
std::vector<std::string> searchPathFolders(std::string_view path);

// True when the last element of `path` has an extension (a "." after its last separator).
bool hasExtension(std::string_view path);

// True when the extension of `path` is one of `extensions`, compared without regard to
// ASCII case.
bool hasProgramExtension(std::string_view path, const std::vector<std::string>& extensions);

// True when `program` names a path rather than a bare name (it holds "\", "/" or ":").
bool isProgramPath(std::string_view program);

// True for an absolute path: a drive with a separator ("C:\x"), or a UNC or device path.
bool isAbsolutePath(std::string_view path);

}  // namespace vimo::platform
