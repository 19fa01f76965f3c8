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

// How much the search needs to know of a candidate: only whether it is an existing file that
// is not a directory, or that and its identity, where the search compares it with another.
enum class ProbeDepth { existence, identity };

// Something for an existing file that is not a directory, or nothing. With
// ProbeDepth::identity that is the file's identity; with ProbeDepth::existence it may be any
// value, which the search never compares: a file's identity costs more to learn than its
// existence.
using FileProbe =
    std::function<std::optional<FileIdentity>(const std::string& path, ProbeDepth depth)>;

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
// Neither a batch file (see isBatchFile) nor a stream (see namesAStream) is ever the answer.
std::string resolveProgram(std::string_view program, const SearchEnvironment& environment,
                           const FileProbe& probe);

// The program extensions from a PATHEXT value: lower-cased, split at ";", empty entries and
// entries holding ":", "\" or "/" dropped, a "." put in front where missing.
// ".com .exe .bat .cmd" only when the value is empty: a value of separators alone gives no
// extensions.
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

// True when the file name part of `path` (after its last "\" or "/") holds a ":" other than
// the colon of a drive that begins the path: "x.exe:s", "x.exe::$DATA" and "C:\d\ab:s.exe"
// name an alternate data stream, which is never started; "C:x.exe" does not.
bool namesAStream(std::string_view path);

// True for a ".bat" or ".cmd" file, in any case. Windows runs such a file through cmd.exe,
// which reads the command line again by rules of its own that no argument quoting survives,
// so a batch file is never started.
bool isBatchFile(std::string_view path);

}  // namespace vimo::platform
