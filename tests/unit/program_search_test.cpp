#include "platform/program_search.h"

#include <gtest/gtest.h>

#include <map>

namespace vimo::platform {
namespace {

// Paths as the search builds them, each with the number of the file it reaches: two paths
// with the same number are the same file.
using FakeFiles = std::map<std::string, std::uint64_t>;

struct SearchCase {
    const char* name;
    const char* program;
    FakeFiles files;
    const char* path;
    const char* pathext;
    bool searchCurrentDirectory;
    const char* expected;  // "" when the start must fail
};

class ProgramSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(ProgramSearch, ResolvesTheFileToRun) {
    const auto& row = GetParam();
    const FileProbe probe = [&](const std::string& path) -> std::optional<FileIdentity> {
        const auto found = row.files.find(path);
        if (found == row.files.end()) return std::nullopt;
        return FileIdentity{1, found->second};
    };
    EXPECT_EQ(
        resolveProgram(row.program, {row.path, row.pathext, row.searchCurrentDirectory}, probe),
        row.expected);
}

const char* const bin = R"(C:\bin)";

INSTANTIATE_TEST_SUITE_P(
    BareNames, ProgramSearch,
    testing::Values(
        SearchCase{"FoundOnPath",
                   "tool",
                   {{R"(C:\bin\tool.exe)", 1}},
                   bin,
                   "",
                   true,
                   R"(C:\bin\tool.exe)"},
        SearchCase{"ExtensionsInPathextOrder",
                   "tool",
                   {{R"(C:\bin\tool.com)", 1}, {R"(C:\bin\tool.exe)", 2}},
                   bin,
                   "",
                   true,
                   R"(C:\bin\tool.com)"},
        SearchCase{"PathextLowerCasedAndDotted",
                   "tool",
                   {{R"(C:\bin\tool.com)", 1}, {R"(C:\bin\tool.exe)", 2}},
                   bin,
                   ".EXE;;COM",
                   true,
                   R"(C:\bin\tool.exe)"},
        SearchCase{"OwnExtensionTriedFirst",
                   "tool.v2",
                   {{R"(C:\bin\tool.v2)", 1}, {R"(C:\bin\tool.v2.exe)", 2}},
                   bin,
                   "",
                   true,
                   R"(C:\bin\tool.v2)"},
        SearchCase{"OwnExtensionThenProgramExtensions",
                   "tool.v2",
                   {{R"(C:\bin\tool.v2.exe)", 2}},
                   bin,
                   "",
                   true,
                   R"(C:\bin\tool.v2.exe)"},
        SearchCase{"WithoutExtensionTheBareFileIsNotAProgram",
                   "tool",
                   {{R"(C:\bin\tool)", 1}},
                   bin,
                   "",
                   true,
                   ""},
        SearchCase{"FoldersInOrder",
                   "tool",
                   {{R"(C:\b\tool.exe)", 1}, {R"(C:\c\tool.exe)", 2}},
                   R"(C:\a;C:\b;C:\c)",
                   "",
                   true,
                   R"(C:\b\tool.exe)"},
        SearchCase{"EmptyEntriesSkipped",
                   "tool",
                   {{R"(C:\bin\tool.exe)", 1}},
                   R"(;;C:\bin;)",
                   "",
                   true,
                   R"(C:\bin\tool.exe)"},
        SearchCase{"QuotedEntryMayHoldASemicolon",
                   "tool",
                   {{R"(C:\my;dir\tool.exe)", 1}},
                   R"("C:\my;dir";C:\bin)",
                   "",
                   true,
                   R"(C:\my;dir\tool.exe)"},
        SearchCase{"UncFolder",
                   "tool",
                   {{R"(\\srv\share\tool.exe)", 1}},
                   R"(\\srv\share)",
                   "",
                   true,
                   R"(\\srv\share\tool.exe)"},
        SearchCase{"NotFound", "tool", {}, bin, "", true, ""},
        // The current directory and relative PATH entries never supply the program.
        SearchCase{"CurrentDirectoryCopyBlocksADifferentFile",
                   "tool",
                   {{"tool.exe", 1}, {R"(C:\bin\tool.exe)", 2}},
                   bin,
                   "",
                   true,
                   ""},
        SearchCase{
            "CurrentDirectoryCopyAloneIsNotRun", "tool", {{"tool.exe", 1}}, bin, "", true, ""},
        SearchCase{"CurrentDirectoryThatIsAPathFolderRunsFromThere",
                   "tool",
                   {{"tool.exe", 1}, {R"(C:\bin\tool.exe)", 1}},
                   bin,
                   "",
                   true,
                   R"(C:\bin\tool.exe)"},
        SearchCase{"CurrentDirectoryNotLookedAtWhenSwitchedOff",
                   "tool",
                   {{"tool.exe", 1}, {R"(C:\bin\tool.exe)", 2}},
                   bin,
                   "",
                   false,
                   R"(C:\bin\tool.exe)"},
        SearchCase{"RelativeEntryBlocksADifferentFile",
                   "tool",
                   {{R"(rel\tool.exe)", 1}, {R"(C:\bin\tool.exe)", 2}},
                   R"(rel;C:\bin)",
                   "",
                   false,
                   ""},
        SearchCase{"DriveRootedEntryIsRelative",
                   "tool",
                   {{R"(\bin\tool.exe)", 1}, {R"(C:\bin\tool.exe)", 2}},
                   R"(\bin;C:\bin)",
                   "",
                   false,
                   ""},
        SearchCase{"DriveRelativeEntryIsRelative",
                   "tool",
                   {{R"(C:bin\tool.exe)", 1}, {R"(C:\bin\tool.exe)", 2}},
                   R"(C:bin;C:\bin)",
                   "",
                   false,
                   ""},
        SearchCase{"HeldBackFileRunsOnlyFromAnAbsoluteFolder",
                   "tool",
                   {{R"(rel\tool.exe)", 1}, {R"(rel2\tool.exe)", 1}, {R"(C:\bin\tool.exe)", 1}},
                   R"(rel;rel2;C:\bin)",
                   "",
                   false,
                   R"(C:\bin\tool.exe)"},
        SearchCase{
            "HeldBackFileFoundNowhereElse",
            "tool",
            {{R"(rel\tool.exe)", 1}},
            R"(rel;C:\bin)",
            "",
            false,
            "",
        }),
    [](const testing::TestParamInfo<SearchCase>& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramSearch,
    testing::Values(
        SearchCase{"ProgramExtensionRunsUnchanged",
                   R"(C:\x\chrome.exe)",
                   {},
                   bin,
                   "",
                   true,
                   R"(C:\x\chrome.exe)"},
        SearchCase{"ProgramExtensionComparedWithoutCase",
                   R"(C:\x\chrome.EXE)",
                   {},
                   bin,
                   ".exe",
                   true,
                   R"(C:\x\chrome.EXE)"},
        SearchCase{"RelativePathWithProgramExtension",
                   R"(rel\chrome.exe)",
                   {},
                   bin,
                   "",
                   true,
                   R"(rel\chrome.exe)"},
        SearchCase{"ExtensionsAppended",
                   R"(C:\x\tool)",
                   {{R"(C:\x\tool.exe)", 1}},
                   bin,
                   "",
                   true,
                   R"(C:\x\tool.exe)"},
        SearchCase{"OtherExtensionTriedAsItIs",
                   R"(C:\x\tool.v2)",
                   {{R"(C:\x\tool.v2)", 1}, {R"(C:\x\tool.v2.com)", 2}},
                   bin,
                   "",
                   true,
                   R"(C:\x\tool.v2)"},
        SearchCase{"OtherExtensionThenAppended",
                   R"(C:\x\tool.v2)",
                   {{R"(C:\x\tool.v2.com)", 2}},
                   bin,
                   "",
                   true,
                   R"(C:\x\tool.v2.com)"},
        SearchCase{
            "ForwardSlashMakesAPath", "x/tool", {{"x/tool.exe", 1}}, bin, "", true, "x/tool.exe"},
        SearchCase{"MissingPathFails", R"(C:\x\tool)", {}, bin, "", true, ""}),
    [](const testing::TestParamInfo<SearchCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vimo::platform
