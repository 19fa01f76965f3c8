// What the Windows-side test programs share, whichever of them drives the stand-in: UTF-8 and
// UTF-16 conversion, scratch folders made and removed without the code under test, paths
// handed over from the Unix side, and the records stand-ins leave (tests/e2e/standin.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vimo::test {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// Creates `path` and every folder above it that is missing; true when it is a folder after.
bool makeDirectories(const std::wstring& path);
// Removes a folder with everything in it, read-only entries too; a missing one is no error.
void removeTree(const std::wstring& path);

// Wine hands Unix paths from the command line through as they are; Windows sees them on
// drive Z:. Every slash becomes a backslash.
std::wstring windowsPathFromArgument(std::wstring argument);

// False when a read-only file in `folder` can still be opened for writing, as under Wine run
// with root rights: tests of read-only files then prove nothing and skip.
bool readOnlyFilesAreEnforced(const std::wstring& folder);

// What a stand-in wrote about its start.
struct Record {
    std::string image;  // the file that ran
    std::string commandLine;
    std::vector<std::string> arguments;  // as CommandLineToArgvW split them
    unsigned long flags = 0;
    unsigned showWindow = 0;
    std::string standardInput, standardOutput, standardError;
    std::string canary;
    std::string directory;
    unsigned long long created = 0;  // process creation time, in 100 ns units
    std::string console;             // "none", or "window"/"windowless" and the process count
    std::string job;                 // "inside" or "outside" the driver's job
    unsigned long priority = 0;      // GetPriorityClass
};

// Reads a record file's text: one key=value a line, values escaped as \\ and \xHH. Lines
// without '=' and unknown keys are passed over.
Record parseRecord(std::string_view text);

}  // namespace vimo::test
