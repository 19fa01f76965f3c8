// What the Windows-side tests share: the stand-in program, a scratch folder, file access
// that does not go through the code under test, saved and restored process state, the
// records left by stand-ins, and waiting for the programs a test started.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin_support.h"

namespace vimo::wintest {

using test::narrow;
using test::widen;

// The stand-in program (tests/e2e/standin.cpp), as a Windows path.
const std::string& standinProgram();

// A fresh folder below the temporary folder, removed with everything in it at the end. Its
// name holds a non-ASCII letter, so every path built on it tests the UTF-8 boundary too.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view relative) const {
        return root_ + "\\" + std::string(relative);
    }

private:
    std::string root_;
};

// Plain Win32 file operations, for setting up and checking what the code under test did.
bool makeDirectories(const std::string& path);
bool writeRaw(const std::string& path, std::string_view bytes);
std::optional<std::string> readRaw(const std::string& path);
DWORD attributesOf(const std::string& path);  // INVALID_FILE_ATTRIBUTES when missing
bool isDirectory(const std::string& path);
bool copyProgram(const std::string& from, const std::string& to);

// Byte-exact comparison that reports sizes and the first difference instead of dumping
// megabytes of text.
testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected);

// `size` bytes of every value, the same for the same seed.
std::string pseudoRandomBytes(std::size_t size, unsigned seed);

// Saves environment variables (whether they exist, and their values) and the current
// directory, and puts them back when it goes.
class ProcessStateGuard {
public:
    explicit ProcessStateGuard(std::vector<std::wstring> variables);
    ~ProcessStateGuard();
    ProcessStateGuard(const ProcessStateGuard&) = delete;
    ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

private:
    struct Saved {
        std::wstring name;
        std::optional<std::wstring> value;
    };
    std::vector<Saved> saved_;
    std::wstring currentDirectory_;
};

void setVariable(const std::wstring& name, const std::optional<std::string>& value);

using test::Record;
// The record in `recordFile`, if the stand-in left one there.
std::optional<Record> readRecord(const std::string& recordFile);

// File names in `folder` that end in `suffix`.
std::vector<std::string> filesEndingIn(const std::string& folder, std::string_view suffix);

// Waits until every process this one started has ended; false when some did not end in
// good time (they are then ended by force).
bool waitForStartedPrograms();
void endStartedPrograms();

}  // namespace vimo::wintest
