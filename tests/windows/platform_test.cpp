// The environment and file operations of the Win32 layer, and the workspace file on top of
// them, against the real system.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/workspace_file.h"
#include "test_bed.h"

namespace vimo::platform {
namespace {

using wintest::attributesOf;
using wintest::isDirectory;
using wintest::readRaw;
using wintest::sameBytes;
using wintest::ScratchFolder;
using wintest::writeRaw;

// ---------------------------------------------------------------------------------------
// Environment variables

class EnvironmentTest : public testing::Test {
protected:
    static constexpr const char* name = "VIMO_TEST_VARIABLE";
    static constexpr const wchar_t* wideName = L"VIMO_TEST_VARIABLE";
    wintest::ProcessStateGuard guard{{wideName, L"VIMO_T\u00c9ST_\u540d"}};
};

TEST_F(EnvironmentTest, UnsetVariableIsEmptyAndDoesNotExist) {
    SetEnvironmentVariableW(wideName, nullptr);
    EXPECT_EQ(environmentVariable(name), "");
    EXPECT_FALSE(environmentVariableExists(name));
}

TEST_F(EnvironmentTest, VariableSetToNothingIsEmptyButExists) {
    ASSERT_TRUE(SetEnvironmentVariableW(wideName, L""));
    EXPECT_EQ(environmentVariable(name), "");
    EXPECT_TRUE(environmentVariableExists(name));
}

TEST_F(EnvironmentTest, ValuesComeBackWholeAsUtf8) {
    const std::string values[] = {
        "x",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",  // two- to four-byte forms
        std::string(63, 'a'),  // around the first buffer of 64 characters
        std::string(64, 'b'),
        std::string(65, 'c'),
        std::string(32000, 'd') + "\xE2\x82\xAC",  // long, ending in a non-ASCII character
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.size());
        wintest::setVariable(wideName, value);
        EXPECT_TRUE(sameBytes(environmentVariable(name), value));
        EXPECT_TRUE(environmentVariableExists(name));
    }
}

TEST_F(EnvironmentTest, NonAsciiNameIsFound) {
    wintest::setVariable(L"VIMO_T\u00c9ST_\u540d", "value");
    EXPECT_EQ(environmentVariable("VIMO_T\xC3\x89ST_\xE5\x90\x8D"), "value");
    EXPECT_TRUE(environmentVariableExists("VIMO_T\xC3\x89ST_\xE5\x90\x8D"));
}

// ---------------------------------------------------------------------------------------
// Directories

class DirectoryTest : public testing::Test {
protected:
    ScratchFolder scratch;
};

TEST_F(DirectoryTest, CreatesEveryMissingParent) {
    struct Case {
        std::string given;
        std::vector<std::string> created;
    };
    const Case cases[] = {
        {"one\\two\\three", {"one", "one\\two", "one\\two\\three"}},
        {"fwd/two/three", {"fwd", "fwd\\two", "fwd\\two\\three"}},
        {"trailing\\two\\", {"trailing", "trailing\\two"}},
        {"caf\xC3\xA9\\\xE6\x97\xA5", {"caf\xC3\xA9", "caf\xC3\xA9\\\xE6\x97\xA5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_TRUE(createDirectoryTree(scratch.path(c.given)));
        for (const auto& folder : c.created)
            EXPECT_TRUE(isDirectory(scratch.path(folder))) << folder;
    }
}

// A data directory below an APPDATA of many missing levels: each of them is made.
TEST_F(DirectoryTest, CreatesAHundredMissingLevels) {
    std::string deepest = "\\\\?\\" + scratch.path("deep");
    for (int level = 0; level < 100; ++level) deepest += "\\d";
    EXPECT_TRUE(createDirectoryTree(deepest + "\\Vimo\\profile"));
    EXPECT_TRUE(isDirectory(deepest + "\\Vimo\\profile"));
}

TEST_F(DirectoryTest, ExistingDirectoryIsSuccessAndLeftAsItIs) {
    ASSERT_TRUE(wintest::makeDirectories(scratch.path("kept")));
    ASSERT_TRUE(writeRaw(scratch.path("kept\\inside"), "content"));
    for (const char* given : {"kept", "kept\\"}) {
        SCOPED_TRACE(given);
        EXPECT_TRUE(createDirectoryTree(scratch.path(given)));
        EXPECT_EQ(readRaw(scratch.path("kept\\inside")), "content");
    }
}

TEST_F(DirectoryTest, FileInThePlaceOfAFolderFails) {
    ASSERT_TRUE(writeRaw(scratch.path("file"), "content"));
    for (const char* given : {"file", "file\\", "file\\sub", "file\\sub\\deeper"}) {
        SCOPED_TRACE(given);
        EXPECT_FALSE(createDirectoryTree(scratch.path(given)));
    }
    EXPECT_EQ(readRaw(scratch.path("file")), "content");
}

TEST_F(DirectoryTest, RelativePathIsTakenFromTheCurrentDirectory) {
    wintest::ProcessStateGuard guard{std::vector<std::wstring>{}};
    ASSERT_TRUE(SetCurrentDirectoryW(wintest::widen(scratch.root()).c_str()));
    EXPECT_TRUE(createDirectoryTree("rel\\deep\\er"));
    EXPECT_TRUE(isDirectory(scratch.path("rel\\deep\\er")));
}

TEST_F(DirectoryTest, UnusablePathsFail) {
    // A drive letter that is not mapped: the climb to the root must end, not loop.
    std::string missingDrive;
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'Y'; letter > 'D'; --letter) {
        if ((drives & (1u << (letter - 'A'))) == 0) {
            missingDrive = std::string(1, letter) + ":\\vimo\\a\\b";
            break;
        }
    }
    ASSERT_FALSE(missingDrive.empty());
    EXPECT_FALSE(createDirectoryTree(missingDrive));
    EXPECT_FALSE(createDirectoryTree(""));
    // Everything after a NUL would be lost on the way to the system.
    EXPECT_FALSE(createDirectoryTree(scratch.path(std::string("cut\0off", 7))));
    EXPECT_EQ(attributesOf(scratch.path("cut")), INVALID_FILE_ATTRIBUTES);
}

// ---------------------------------------------------------------------------------------
// Whole files

class FileTest : public testing::Test {
protected:
    ScratchFolder scratch;
    const std::string file = scratch.path("file");
};

TEST_F(FileTest, ContentRoundTripsByteForByte) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"line ends", "one\r\ntwo\r\n\r\nthree\n\r"},
        {"zero bytes", std::string("\0a\0\0b\0", 6)},
        {"high bytes and BOM", "\xEF\xBB\xBF\xFF\xFE\x80\xC0 end \xFF"},
        {"exactly one read chunk", wintest::pseudoRandomBytes(1 << 20, 1)},
        {"one byte over a chunk", wintest::pseudoRandomBytes((1 << 20) + 1, 2)},
        {"3 MiB", wintest::pseudoRandomBytes(3 << 20, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeWholeFile(file, c.content));
        const auto written = readRaw(file);
        ASSERT_TRUE(written);
        EXPECT_TRUE(sameBytes(*written, c.content));

        ASSERT_TRUE(writeRaw(scratch.path("other"), c.content));
        const auto read = readWholeFile(scratch.path("other"));
        ASSERT_TRUE(read);
        EXPECT_TRUE(sameBytes(*read, c.content));
    }
}

TEST_F(FileTest, WriteLeavesExactlyTheNewContentOverALongerFile) {
    ASSERT_TRUE(writeRaw(file, wintest::pseudoRandomBytes(3 << 20, 4)));
    ASSERT_TRUE(writeWholeFile(file, "short"));
    EXPECT_EQ(readRaw(file), "short");
    ASSERT_TRUE(writeWholeFile(file, ""));
    EXPECT_EQ(readRaw(file), "");
}

TEST_F(FileTest, NewFileIsAnOrdinaryWritableFile) {
    ASSERT_TRUE(writeWholeFile(file, "first"));
    const DWORD attributes = attributesOf(file);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY),
              0u);
    EXPECT_TRUE(writeWholeFile(file, "second"));
    EXPECT_EQ(readRaw(file), "second");
}

TEST_F(FileTest, WriteKeepsTheAttributesOfAnExistingFile) {
    // Hidden and system files are exactly where replacing the file (rather than cutting it
    // in place) either fails or loses the attributes.
    for (const DWORD kept :
         {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
        SCOPED_TRACE(kept);
        ASSERT_TRUE(writeRaw(file, "a longer old content"));
        ASSERT_TRUE(SetFileAttributesW(wintest::widen(file).c_str(), kept));
        const DWORD mask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        if ((attributesOf(file) & mask) != kept) GTEST_SKIP() << "the file system drops them";

        EXPECT_TRUE(writeWholeFile(file, "new"));
        EXPECT_EQ(readRaw(file), "new");
        EXPECT_EQ(attributesOf(file) & (mask | FILE_ATTRIBUTE_READONLY), kept);
        SetFileAttributesW(wintest::widen(file).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_F(FileTest, ReadOnlyFileCanBeReadButNotWritten) {
    if (!test::readOnlyFilesAreEnforced(wintest::widen(scratch.root()))) {
        GTEST_SKIP() << "read-only files are writable here (Wine with root rights)";
    }
    ASSERT_TRUE(writeRaw(file, "kept"));
    ASSERT_TRUE(SetFileAttributesW(wintest::widen(file).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(writeWholeFile(file, "replaced"));
    EXPECT_FALSE(writeWholeFile(file, ""));
    EXPECT_EQ(readRaw(file), "kept");
    EXPECT_EQ(readWholeFile(file), "kept");
}

TEST_F(FileTest, DirectoryInThePlaceOfTheFileFails) {
    ASSERT_TRUE(wintest::makeDirectories(file));
    EXPECT_EQ(readWholeFile(file), std::nullopt);
    EXPECT_FALSE(writeWholeFile(file, "content"));
    EXPECT_TRUE(isDirectory(file));
}

TEST_F(FileTest, MissingFileOrFolderFails) {
    EXPECT_EQ(readWholeFile(file), std::nullopt);
    EXPECT_EQ(readWholeFile(scratch.path("missing\\file")), std::nullopt);
    EXPECT_FALSE(writeWholeFile(scratch.path("missing\\file"), "content"));
    EXPECT_EQ(attributesOf(scratch.path("missing")), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileTest, UnusablePathsFailWithoutTouchingAnything) {
    ASSERT_TRUE(writeRaw(file, "kept"));
    // Cut at the NUL, this would name the existing file.
    const std::string withNul = file + std::string("\0.bak", 5);
    EXPECT_EQ(readWholeFile(withNul), std::nullopt);
    EXPECT_FALSE(writeWholeFile(withNul, "replaced"));
    EXPECT_EQ(readRaw(file), "kept");
    EXPECT_EQ(readWholeFile(""), std::nullopt);
    EXPECT_FALSE(writeWholeFile("", "content"));
}

TEST_F(FileTest, FileHeldOpenBySomeoneSharingReadAndWriteStaysUsable) {
    ASSERT_TRUE(writeRaw(file, "before"));
    HANDLE other = CreateFileW(wintest::widen(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readWholeFile(file), "before");
    EXPECT_TRUE(writeWholeFile(file, "after"));
    EXPECT_EQ(readWholeFile(file), "after");
    CloseHandle(other);
    EXPECT_EQ(readRaw(file), "after");
}

TEST_F(FileTest, FileHeldOpenWithoutSharingRefusesBoth) {
    ASSERT_TRUE(writeRaw(file, "before"));
    HANDLE other = CreateFileW(wintest::widen(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readWholeFile(file), std::nullopt);
    EXPECT_FALSE(writeWholeFile(file, "after"));
    CloseHandle(other);
    EXPECT_EQ(readRaw(file), "before");
}

// Launchers rewriting the file at once take turns: each holds a lock over the whole file while
// it cuts and writes it, and a reader holds a shared one. A lock that is never given back is
// waited for a bounded time, then the operation fails like any refusal.
TEST_F(FileTest, WholeFileLocksMakeRewritesTakeTurns) {
    ASSERT_TRUE(writeRaw(file, "before"));
    HANDLE other = CreateFileW(wintest::widen(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const auto lock = [&](DWORD flags) {
        OVERLAPPED whole{};
        return LockFileEx(other, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
    };
    const auto unlock = [&] {
        OVERLAPPED whole{};
        return UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &whole);
    };

    // A reader's shared lock: others read on, a rewrite waits and, never let in, gives up,
    // leaving the content as it was: the reader never meets an emptied file.
    ASSERT_TRUE(lock(0));
    EXPECT_EQ(readWholeFile(file), "before");
    EXPECT_FALSE(writeWholeFile(file, "after"));
    EXPECT_EQ(readRaw(file), "before");
    ASSERT_TRUE(unlock());

    // A rewrite in progress elsewhere: both a read and a rewrite wait for it to end.
    ASSERT_TRUE(lock(LOCKFILE_EXCLUSIVE_LOCK));
    EXPECT_EQ(readWholeFile(file), std::nullopt);
    std::thread release([&] {
        Sleep(200);
        unlock();
    });
    EXPECT_TRUE(writeWholeFile(file, "after"));
    release.join();
    EXPECT_EQ(readWholeFile(file), "after");
    CloseHandle(other);
}

// ---------------------------------------------------------------------------------------
// Path kinds

TEST(PathKindTest, TellsMissingFilesAndDirectoriesApart) {
    ScratchFolder scratch;
    ASSERT_TRUE(writeRaw(scratch.path("file"), "x"));
    ASSERT_TRUE(wintest::makeDirectories(scratch.path("folder")));
    struct Case {
        std::string path;
        PathKind kind;
    };
    const Case cases[] = {
        {scratch.path("file"), PathKind::file},
        {scratch.path("folder"), PathKind::directory},
        {scratch.path("folder\\"), PathKind::directory},
        {scratch.root(), PathKind::directory},
        {scratch.path("missing"), PathKind::missing},
        {scratch.path("missing\\file"), PathKind::missing},
        {scratch.path("file\\below"), PathKind::missing},
        {scratch.path(std::string("folder\0\\file", 12)), PathKind::missing},
        {"", PathKind::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(queryPathKind(c.path), c.kind);
    }
}

TEST(PathKindTest, FileHeldOpenWithoutSharingIsStillAFile) {
    // The program search identifies files this way too: a program that someone holds open
    // must not vanish from it.
    ScratchFolder scratch;
    const std::string file = scratch.path("file");
    ASSERT_TRUE(writeRaw(file, "x"));
    HANDLE other = CreateFileW(wintest::widen(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(queryPathKind(file), PathKind::file);
    CloseHandle(other);
}

TEST(PathKindTest, FollowsSymbolicLinks) {
    ScratchFolder scratch;
    ASSERT_TRUE(writeRaw(scratch.path("file"), "x"));
    ASSERT_TRUE(wintest::makeDirectories(scratch.path("folder")));
    // Some systems (Wine among them) claim success without making a link.
    const auto link = [&](const char* name, const char* target, DWORD flags) {
        if (!CreateSymbolicLinkW(wintest::widen(scratch.path(name)).c_str(),
                                 wintest::widen(scratch.path(target)).c_str(),
                                 flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
            return false;
        }
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileW(wintest::widen(scratch.path(name)).c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) return false;
        FindClose(search);
        return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    };
    if (!link("to-file", "file", 0) || !link("to-folder", "folder", SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !link("dangling", "gone", 0)) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    EXPECT_EQ(queryPathKind(scratch.path("to-file")), PathKind::file);
    EXPECT_EQ(queryPathKind(scratch.path("to-folder")), PathKind::directory);
    EXPECT_EQ(queryPathKind(scratch.path("dangling")), PathKind::missing);
}

// ---------------------------------------------------------------------------------------
// The workspace file

TEST(WorkspaceFileTest, ReadGivesTheAddressWithWhiteSpaceTrimmedFromTheEnds) {
    struct Case {
        const char* name;
        std::string content;
        std::string address;
    };
    const Case cases[] = {
        {"line end", "https://a.example\r\n", "https://a.example"},
        {"blanks, tabs and line ends", " \t\r\n https://a.example \t\n\r\n", "https://a.example"},
        {"no-break and ideographic spaces",
         "\xC2\xA0\xE3\x80\x80https://a.example\xE3\x80\x80\xC2\xA0", "https://a.example"},
        {"next line and line separator", "\xC2\x85https://a.example\xE2\x80\xA8",
         "https://a.example"},
        {"empty", "", ""},
        {"white space only", " \r\n\t\xC2\xA0\xE3\x80\x80\n", ""},
        {"BOM is not white space", "\xEF\xBB\xBFhttps://a.example\r\n",
         "\xEF\xBB\xBFhttps://a.example"},
        {"zero-width space is not white space", "\xE2\x80\x8Bhttps://a.example",
         "\xE2\x80\x8Bhttps://a.example"},
        {"two lines kept with their break", "https://a.example\r\nhttps://b.example\r\n",
         "https://a.example\r\nhttps://b.example"},
        {"inner white space kept", "https://a.example/ x \t y\n", "https://a.example/ x \t y"},
        {"trailing invalid byte kept", "https://a.example\xFF", "https://a.example\xFF"},
        {"invalid byte stops the trimming", "https://a.example\xFF \r\n", "https://a.example\xFF"},
        {"UTF-16LE with BOM: ends in a zero byte", std::string("\xFF\xFEh\0t\0\r\0\n\0", 10),
         std::string("\xFF\xFEh\0t\0\r\0\n\0", 10)},
        {"UTF-16BE: only the last line feed goes", std::string("\0h\0t\0\r\0\n", 8),
         std::string("\0h\0t\0\r\0", 7)},
        {"UTF-16LE: only the leading blank goes", std::string(" \0h\0", 4),
         std::string("\0h\0", 3)},
    };
    ScratchFolder scratch;
    const std::string file = scratch.path("workspace");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeRaw(file, c.content));
        EXPECT_TRUE(sameBytes(readWorkspace(file), c.address));
    }
}

TEST(WorkspaceFileTest, UnreadableFileGivesNoAddress) {
    ScratchFolder scratch;
    ASSERT_TRUE(wintest::makeDirectories(scratch.path("folder")));
    EXPECT_EQ(readWorkspace(scratch.path("missing")), "");
    EXPECT_EQ(readWorkspace(scratch.path("folder")), "");
}

TEST(WorkspaceFileTest, SaveWritesExactlyTheAddress) {
    ScratchFolder scratch;
    const std::string file = scratch.path("workspace");
    ASSERT_TRUE(writeRaw(file, "https://a-much-longer-old-address.example\r\n"));
    for (const std::string address :
         {"https://b.example", "https://caf\xC3\xA9.example/\xE6\x97\xA5", "https://c.example"}) {
        SCOPED_TRACE(address);
        saveWorkspace(file, address);
        EXPECT_EQ(readRaw(file), address);
        EXPECT_EQ(readWorkspace(file), address);
    }
}

TEST(WorkspaceFileTest, FailedSaveIsSilentAndChangesNothing) {
    ScratchFolder scratch;
    const std::string file = scratch.path("workspace");
    if (!test::readOnlyFilesAreEnforced(wintest::widen(scratch.root()))) {
        GTEST_SKIP() << "read-only files are writable here (Wine with root rights)";
    }
    ASSERT_TRUE(writeRaw(file, "https://kept.example"));
    ASSERT_TRUE(SetFileAttributesW(wintest::widen(file).c_str(), FILE_ATTRIBUTE_READONLY));
    saveWorkspace(file, "https://new.example");
    EXPECT_EQ(readRaw(file), "https://kept.example");
    saveWorkspace(scratch.path("missing\\workspace"), "https://new.example");
    EXPECT_EQ(attributesOf(scratch.path("missing")), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace vimo::platform
