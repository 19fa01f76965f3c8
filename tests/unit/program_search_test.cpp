/*
 * Checks which file is started for a program name, given PATH, PATHEXT and whether the current
 * directory is searched. Four groups of rows run through one test body, which answers the search's
 * file probes from a map in place of a disk and compares the path returned. An empty result means
 * that nothing may be started. The plain tests at the end pin down the text rules behind these
 * outcomes: how PATHEXT and PATH are split, and what counts as an extension, a batch file, a
 * stream or a path.
 */
#include "platform/program_search.h"

#include <gtest/gtest.h>

#include <map>

namespace vimo::platform {
namespace {

// Paths as the search builds them, each with the number of the file it reaches: two paths
// with the same number are the same file.
using Strings = std::vector<std::string>;
using FakeFiles = std::map<std::string, std::uint64_t>;

// One search with its whole surroundings, so a row depends neither on the disk nor on the
// environment of the machine that runs it.
struct SearchCase {
    // Becomes part of the test's name through the lambda at the end of each group. GoogleTest
    // needs such names to be non-empty, unique within the group and made of letters and digits.
    const char* name;
    // A bare name is looked up in folders. With a separator or a drive in it, the text is taken as
    // a path and the folders of PATH play no part.
    const char* program;
    // The probe looks paths up exactly, letter case included, so a key must be spelled the way the
    // search builds it. The PATH entry \\\bin, for example, is probed as \bin\tool.exe, and x/tool
    // keeps its forward slash in x/tool.exe.
    FakeFiles files;
    // Folders are tried from left to right. An entry such as rel, \bin, C:bin or \\\bin is not
    // absolute, so a match there can block the search but is never itself the result.
    const char* path;
    // An empty text stands for the default extensions, .com before .exe, which is why
    // ExtensionsInPathextOrder expects tool.com. A lone ";" is not empty: it yields no extensions,
    // and then even an existing tool.exe is not found.
    const char* pathext;
    // When true, the current directory is looked at before PATH, and its files appear in the map
    // under bare names such as tool.exe. The two rows with the same files and PATH but different
    // switches show the effect: a block when on, C:\bin\tool.exe when off.
    bool searchCurrentDirectory;
    const char* expected;  // "" when the start must fail
};

// Shared by all four groups, so a new group needs only rows and no test body of its own.
class ProgramSearch : public testing::TestWithParam<SearchCase> {};

// The first match decides. In BatchFirstOnPathFails the search meets C:\bin\tool.bat first and
// gives up, although C:\later\tool.exe would be acceptable: passing over the batch file would
// quietly start a different program from the one that PATH names first.
TEST_P(ProgramSearch, ResolvesTheFileToRun) {
    const auto& row = GetParam();
    // Holds the row by reference, which is enough because the probe is used only within this test
    // body.
    const FileProbe probe = [&](const std::string& path,
                                ProbeDepth depth) -> std::optional<FileIdentity> {
        const auto found = row.files.find(path);
        // No entry in the map means no file at that path, so a row with an empty map describes a
        // disk on which every probe fails.
        if (found == row.files.end()) return std::nullopt;
        // Where only existence was asked, an identity that matches no file's: a search that
        // compared it would fail the cases of matches held back.
        if (depth == ProbeDepth::existence) return FileIdentity{0, 0};
        // The first number is the same for all files, so the row's number alone tells them apart.
        // Being 1, it also keeps a full identity from ever equalling the {0, 0} given for
        // existence.
        return FileIdentity{1, found->second};
    };
    // The returned text is compared, not the file reached: when two paths lead to the same file,
    // the row still fixes which of them must be used.
    EXPECT_EQ(
        resolveProgram(row.program, {row.path, row.pathext, row.searchCurrentDirectory}, probe),
        row.expected);
}

// The PATH of rows in which the folder itself is not the point: a single absolute entry.
const char* const bin = R"(C:\bin)";

// A match in the current directory or a relative PATH folder is held back, not run, and its
// identity is remembered. A later match in an absolute folder is returned only if it is the same
// file. With tool.exe as file 1 and C:\bin\tool.exe as file 2 the result is empty; with both as
// file 1 it is C:\bin\tool.exe. This keeps a stray copy from being run without silently choosing
// another program instead. If no absolute folder supplies the held back file, the search fails.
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
        SearchCase{"SeparatorsWithoutServerAreNoUncFolder",
                   "tool",
                   {{R"(\bin\tool.exe)", 1}, {R"(C:\bin\tool.exe)", 2}},
                   R"(\\\bin;C:\bin)",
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

// A path that already ends in a program extension comes back unchanged without having to exist, as
// the rows with an empty map show. Otherwise files are probed: tool.v2 has an extension of its
// own, so C:\x\tool.v2 is tried first and then C:\x\tool.v2.com, while C:\x\tool has none and is
// tried only with extensions appended. If no probe succeeds, the result is empty.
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

// A batch file would run through cmd.exe, which reads the command line by rules of its own.
INSTANTIATE_TEST_SUITE_P(
    BatchFiles, ProgramSearch,
    testing::Values(SearchCase{"BatchFirstOnPathFails",
                               "tool",
                               {{R"(C:\bin\tool.bat)", 1}, {R"(C:\later\tool.exe)", 2}},
                               R"(C:\bin;C:\later)",
                               "",
                               true,
                               ""},
                    SearchCase{"CmdBeforeExeByPathextFails",
                               "tool",
                               {{R"(C:\bin\tool.cmd)", 1}, {R"(C:\bin\tool.exe)", 2}},
                               bin,
                               ".CMD;.EXE",
                               true,
                               ""},
                    SearchCase{"NameWithOwnBatchExtensionFails",
                               "tool.Bat",
                               {{R"(C:\bin\tool.Bat)", 1}},
                               bin,
                               "",
                               true,
                               ""},
                    SearchCase{"TrailingDotInPathextStillABatchFile",
                               "tool",
                               {{R"(C:\bin\tool.bat.)", 1}},
                               bin,
                               ".bat.",
                               true,
                               ""},
                    SearchCase{"BatchPathFails", R"(C:\x\chrome.bat)", {}, bin, "", true, ""},
                    SearchCase{"PathWithoutExtensionFindingBatchFails",
                               R"(C:\x\tool)",
                               {{R"(C:\x\tool.cmd)", 1}},
                               bin,
                               ".cmd;.exe",
                               true,
                               ""},
                    SearchCase{"ExeStillFoundWithDefaultExtensions",
                               "tool",
                               {{R"(C:\bin\tool.exe)", 1}},
                               bin,
                               "",
                               true,
                               R"(C:\bin\tool.exe)"},
                    SearchCase{"SeparatorsOnlyPathextGivesNoExtensions",
                               "tool",
                               {{R"(C:\bin\tool.exe)", 1}},
                               bin,
                               ";",
                               true,
                               ""}),
    [](const testing::TestParamInfo<SearchCase>& row) { return std::string(row.param.name); });

// A stream of a file is never started, and PATHEXT cannot lead the search to one, nor into
// another folder.
INSTANTIATE_TEST_SUITE_P(
    Streams, ProgramSearch,
    testing::Values(SearchCase{"PathextEntryWithColonIgnored",
                               "tool",
                               {{R"(C:\bin\tool.exe:s)", 1}, {R"(C:\bin\tool.exe)", 2}},
                               bin,
                               ".exe:s;.exe",
                               true,
                               R"(C:\bin\tool.exe)"},
                    SearchCase{"PathextEntryWithBackslashIgnored",
                               "tool",
                               {{R"(C:\bin\evil.exe)", 1}, {R"(C:\bin\tool.exe)", 2}},
                               bin,
                               R"(.\..\evil.exe;.exe)",
                               true,
                               R"(C:\bin\tool.exe)"},
                    SearchCase{"PathextEntryWithSlashIgnored",
                               "tool",
                               {{R"(C:\bin\evil.exe)", 1}, {R"(C:\bin\tool.exe)", 2}},
                               bin,
                               "./../evil.exe;.exe",
                               true,
                               R"(C:\bin\tool.exe)"},
                    SearchCase{"StreamWithProgramExtensionRefused",
                               R"(C:\x\tool.exe:s.exe)",
                               {{R"(C:\x\tool.exe:s.exe)", 1}},
                               bin,
                               "",
                               true,
                               ""},
                    SearchCase{"StreamFoundByAppendingRefused",
                               R"(C:\x\tool.exe:s)",
                               {{R"(C:\x\tool.exe:s.exe)", 1}},
                               bin,
                               "",
                               true,
                               ""},
                    SearchCase{"BatchStreamOfAnExeRefused",
                               R"(C:\x\tool.exe:s.bat)",
                               {{R"(C:\x\tool.exe:s.bat)", 1}},
                               bin,
                               ".exe;.bat",
                               true,
                               ""},
                    SearchCase{"DriveRelativePathStillRuns",
                               "C:tool.exe",
                               {{"C:tool.exe", 1}},
                               bin,
                               "",
                               true,
                               "C:tool.exe"}),
    [](const testing::TestParamInfo<SearchCase>& row) { return std::string(row.param.name); });

// Entries are lower-cased, get a leading dot if they lack one, and keep their order, so "exe;.COM"
// becomes .exe, .com. Order matters because the first extension that finds a file wins.
TEST(ProgramExtensions, ReadsPathext) {
    // The order is part of the expectation, as the lists are compared element by element.
    const Strings defaults{".com", ".exe", ".bat", ".cmd"};
    // Only a wholly empty text brings the defaults. Once something is set, entries that are empty
    // or hold a colon, slash or backslash are dropped, and nothing replaces them: ":;\;/" leaves
    // an empty list. Such an entry, appended to a name, would otherwise reach a stream or climb
    // into another folder.
    const struct {
        std::string_view pathext;
        Strings expected;
    } cases[] = {
        {"", defaults},
        {";;", {}},  // set, but naming no extension
        {";", {}},
        {".EXE;.Bat", {".exe", ".bat"}},
        {"exe;.COM", {".exe", ".com"}},
        {";.a;;.b;", {".a", ".b"}},
        {R"(.exe;:s.exe;.\x;a/b;.c:;.com)", {".exe", ".com"}},  // never a stream or folder
        {":;\\;/", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(programExtensions(c.pathext), c.expected) << c.pathext;
    }
}

// Quotes only switch off the splitting and are then removed, so they may enclose just part of an
// entry: "C:\Program Files"\x becomes C:\Program Files\x. An entry that is empty, or is empty once
// its quotes are gone, is dropped, so it cannot turn into a relative folder.
TEST(SearchPathFolders, SplitsPathOutsideQuotes) {
    const struct {
        std::string_view path;
        Strings expected;
    } cases[] = {
        {"", {}},
        {R"(C:\a;C:\b)", {R"(C:\a)", R"(C:\b)"}},
        {R"("C:\a;b";C:\c)", {R"(C:\a;b)", R"(C:\c)"}},
        {R"("C:\Program Files"\x)", {R"(C:\Program Files\x)"}},
        {R"(;;C:\a;;"";)", {R"(C:\a)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(searchPathFolders(c.path), c.expected) << c.path;
    }
}

// Only a dot in the last element counts.
TEST(PathTests, HasExtension) {
    EXPECT_TRUE(hasExtension("a.exe"));
    EXPECT_TRUE(hasExtension(R"(C:\d\a.b.c)"));
    EXPECT_FALSE(hasExtension("a"));
    // The dot belongs to the folder. Taking it for an extension would make the search try the bare
    // file a, which it must not treat as a program.
    EXPECT_FALSE(hasExtension(R"(C:\dir.d\a)"));
    EXPECT_FALSE(hasExtension("dir.d/a"));
    // A colon ends the part before the name just as a separator does, so the dot ahead of it does
    // not count.
    EXPECT_FALSE(hasExtension("C.d:a"));
}

// The path's extension is compared without regard to case; the list itself is given in lower case,
// as programExtensions returns it.
TEST(PathTests, HasProgramExtension) {
    const Strings extensions{".exe", ".cmd"};
    EXPECT_TRUE(hasProgramExtension("x.EXE", extensions));
    EXPECT_TRUE(hasProgramExtension(R"(C:\d\x.Cmd)", extensions));
    // Only the last extension decides, so an .exe in the middle of a name does not make it a
    // program.
    EXPECT_FALSE(hasProgramExtension("x.exe.txt", extensions));
    // The extension must match in full; the start of a listed one is not enough.
    EXPECT_FALSE(hasProgramExtension("x.ex", extensions));
    EXPECT_FALSE(hasProgramExtension("x", extensions));
    // The folder is called d.exe, but the file x has no extension.
    EXPECT_FALSE(hasProgramExtension(R"(d.exe\x)", extensions));
}

TEST(PathTests, IsBatchFile) {
    // As Windows opens them: trailing dots and blanks and a stream name do not count.
    const std::string_view batch[] = {"x.bat",        R"(C:\d\X.CMD)", "x.Bat.", "x.cmd . ",
                                      "x.bat::$DATA", "C:x.bat",       "d/x.bat"};
    // The near misses: .bat followed by a further extension, on a folder, or as the start of a
    // longer one, and names that spell bat without a dot.
    const std::string_view other[] = {"x.exe", "x.bat.exe", R"(d.bat\x)", "x.batch", "bat",
                                      "C:bat", ""};
    for (const auto path : batch) EXPECT_TRUE(isBatchFile(path)) << path;
    for (const auto path : other) EXPECT_FALSE(isBatchFile(path)) << path;
}

TEST(PathTests, NamesAStream) {
    // A colon in the last element marks a stream unless it follows a single drive letter at the
    // very start of the path. So ab:s.bat is a stream of ab, since ab is no drive, and
    // C:\d\C:x.exe is a stream too, since its second C: does not stand at the start.
    const std::string_view streams[] = {"x.exe:s",        "x.exe::$DATA", R"(C:\d\ab:s.exe)",
                                        "ab:s.bat",       "d/x:y",        R"(\\?\C:\x.exe:s)",
                                        R"(C:\d\C:x.exe)"};
    // x:y.bat reads as the file y.bat on drive x. In ab:\x.exe and \\?\C:\x.exe the colon lies in
    // an earlier element, so the file name itself holds none.
    const std::string_view files[] = {"x.exe",        R"(C:\d\x.exe)",   "C:x.exe", "x:y.bat",
                                      R"(ab:\x.exe)", R"(\\?\C:\x.exe)", ""};
    for (const auto path : streams) EXPECT_TRUE(namesAStream(path)) << path;
    for (const auto path : files) EXPECT_FALSE(namesAStream(path)) << path;
}

// Decides between searching and taking the text as it stands: a separator of either kind or a
// drive makes a path. An extension alone does not, so chrome.exe is still a name to search for.
TEST(PathTests, IsProgramPath) {
    EXPECT_FALSE(isProgramPath("chrome"));
    EXPECT_FALSE(isProgramPath("chrome.exe"));
    EXPECT_TRUE(isProgramPath(R"(.\chrome)"));
    EXPECT_TRUE(isProgramPath("bin/chrome"));
    // There is no separator here, but the drive already says where to look, so the name must not
    // be sought along PATH.
    EXPECT_TRUE(isProgramPath("C:chrome"));
}

}  // namespace
}  // namespace vimo::platform
