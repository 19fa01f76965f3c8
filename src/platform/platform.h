// The operating-system services the launcher uses. Text is UTF-8 on this side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::platform {

// The value of an environment variable; the empty text when it is unset.
std::string environmentVariable(std::string_view name);

// True when the variable exists, even when its value is empty.
bool environmentVariableExists(std::string_view name);

// Creates a directory and every missing parent. An existing directory counts as success.
bool createDirectoryTree(const std::string& path);

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Makes the file hold exactly `content`: created as an ordinary file, or cut to zero in
// place with its attributes kept. Fails on a read-only file or a directory.
bool writeWholeFile(const std::string& path, std::string_view content);

// Follows links. False when the path does not exist or cannot be queried.
enum class PathKind { missing, file, directory };
PathKind queryPathKind(const std::string& path);

// The file that startProgram and runCollectingOutput run for `program` (a bare name is looked
// for in the current directory and the PATH folders, see resolveProgram), or the empty text
// when they would start nothing.
std::string programToStart(std::string_view program);

enum class FirstWindow { normal, hidden };

// Starts a program without waiting for it; its standard handles are the NUL device.
bool startProgram(std::string_view program, const std::vector<std::string>& arguments,
                  FirstWindow firstWindow);

// Runs a program to its end and gives back all it wrote to standard output. Standard error
// is read and dropped. Nothing when it cannot be started, a read fails or it exits non-zero.
std::optional<std::string> runCollectingOutput(std::string_view program,
                                               const std::vector<std::string>& arguments);

}  // namespace vimo::platform
