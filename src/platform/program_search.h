// Deciding which file runs for a program name, over an abstract file system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::platform {

// Identifies one file, so that two paths to the same file can be recognised.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an existing file that is not a directory, or nothing.
using FileProbe = std::function<std::optional<FileIdentity>(const std::string& path)>;

struct SearchEnvironment {
    std::string path;             // the value of PATH
    std::string pathext;          // the value of PATHEXT
    bool searchCurrentDirectory;  // NoDefaultCurrentDirectoryInExePath does not exist
};

// The file to run for `program`, or the empty text when the start must fail.
// A path (holding "\", "/" or ":") is not searched for: it runs unchanged when its extension
// is a program extension, else the first existing file of: the path itself (when it has an
// extension), then the path with each program extension appended.
// A bare name is searched for in the current directory (when allowed) and the PATH folders.
// A match in the current directory or in a relative PATH folder is never run: it is held
// back, and the search fails at any later match that is not that same file.
std::string resolveProgram(std::string_view program, const SearchEnvironment& environment,
                           const FileProbe& probe);

}  // namespace vimo::platform
