// Starting programs for real: copies of the stand-in record how they were started, and the
// program search runs over the real file system.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/platform.h"
#include "test_bed.h"

namespace vimo::platform {
namespace {

using wintest::Record;
using wintest::sameBytes;
using wintest::setVariable;

class ProcessTest : public testing::Test {
protected:
    // The members below are already built when this body runs, so guard has saved the variables
    // before they change here. The four removed in the loop could otherwise carry values from the
    // environment of the test run into a test.
    ProcessTest() {
        wintest::makeDirectories(records);
        setVariable(L"VIMO_STANDIN_RECORDS", records);
        for (const wchar_t* name : {L"VIMO_STANDIN_STDOUT_FILE", L"VIMO_STANDIN_STDERR_BYTES",
                                    L"VIMO_STANDIN_EXIT", L"VIMO_STANDIN_CANARY"}) {
            setVariable(name, std::nullopt);
        }
    }
    ~ProcessTest() override {
        if (canary_) CloseHandle(canary_);
    }

    // Has to come before the destructors: Windows does not delete the file of a running program,
    // so the scratch folder could not be removed while a copy still runs. On a timeout
    // waitForStartedPrograms has already tried to end the children by force.
    void TearDown() override {
        EXPECT_TRUE(wintest::waitForStartedPrograms()) << "a started program did not end";
    }

    // Puts a copy of the stand-in at `relative` below the scratch folder.
    std::string install(const std::string& relative) {
        const std::string path = scratch.path(relative);
        EXPECT_TRUE(wintest::copyProgram(wintest::standinProgram(), path)) << path;
        return path;
    }

    // What the stand-ins write to standard output and error, and how they exit.
    void answer(std::string_view output, int exitStatus = 0, std::size_t errorBytes = 0) {
        // The counter gives each call a file of its own, answer-1, answer-2 and so on, so a later
        // case does not write over an earlier output. The settings hold for programs started after
        // this call, until the next one.
        const std::string file = scratch.path("answer-" + std::to_string(++answers_));
        ASSERT_TRUE(wintest::writeRaw(file, output));
        setVariable(L"VIMO_STANDIN_STDOUT_FILE", file);
        setVariable(L"VIMO_STANDIN_EXIT", std::to_string(exitStatus));
        setVariable(L"VIMO_STANDIN_STDERR_BYTES", std::to_string(errorBytes));
    }

    // An inheritable handle in this process that no started program may receive.
    void openCanary() {
        // The last member makes the handle inheritable, so a start that let its child inherit
        // handles without naming which ones would pass this one on too.
        SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
        canary_ = CreateFileW(wintest::widen(scratch.path("canary")).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(canary_, INVALID_HANDLE_VALUE);
        setVariable(L"VIMO_STANDIN_CANARY", std::to_string(reinterpret_cast<ULONG_PTR>(canary_)));
    }

    std::optional<Record> record(const std::string& programName) const {
        return wintest::readRecord(records + "\\" + programName + ".record");
    }

    // The names come sorted and still carry ".record", so they can be joined to the records folder
    // as they are. An empty list proves that nothing ran only after waiting for started programs.
    std::vector<std::string> programsThatRan() const {
        return wintest::filesEndingIn(records, ".record");
    }

    // runCollectingOutput, ended by force should it hang, so that a hang fails the test
    // instead of stalling the whole run.
    static std::optional<std::string> collect(std::string_view program,
                                              const std::vector<std::string>& arguments) {
        // std::launch::async forces a thread of its own; a deferred call would run inside get()
        // and the timeout below could not work. The lambda holds references to the parameters,
        // which works because get() waits for the call before they go out of scope.
        auto result =
            std::async(std::launch::async, [&] { return runCollectingOutput(program, arguments); });
        if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ADD_FAILURE() << "runCollectingOutput did not return";
            // Ending the programs closes their ends of the pipes, so a call blocked on them can
            // return. get() has no time limit and would otherwise hang.
            wintest::endStartedPrograms();
        }
        return result.get();
    }

    // The order of these members matters: records is built from scratch and must follow it, and
    // destruction runs backwards. guard thus puts the old current directory back before scratch
    // removes its folder, which Windows refuses while a process has it as its current directory.
    wintest::ScratchFolder scratch;
    // A variable that a test changes has to be in this list, or its new value stays behind for the
    // tests that follow. The current directory is saved without being named.
    wintest::ProcessStateGuard guard{{L"VIMO_STANDIN_RECORDS", L"VIMO_STANDIN_STDOUT_FILE",
                                      L"VIMO_STANDIN_STDERR_BYTES", L"VIMO_STANDIN_EXIT",
                                      L"VIMO_STANDIN_CANARY", L"PATH", L"PATHEXT",
                                      L"NoDefaultCurrentDirectoryInExePath"}};
    const std::string records = scratch.path("records");

private:
    HANDLE canary_ = nullptr;
    int answers_ = 0;
};

// ---------------------------------------------------------------------------------------
// runCollectingOutput

TEST_F(ProcessTest, CollectsStandardOutputByteForByte) {
    const std::string program = install("answer.exe");
    struct Case {
        const char* name;
        std::string output;
    };
    // 256 bytes, among them NUL, CR, LF and 0x1A, which text conversion or functions that stop at
    // a NUL would change or cut.
    std::string everyByte;
    for (int byte = 0; byte < 256; ++byte) everyByte += static_cast<char>(byte);
    // The last case, 5 << 20 = 5,242,880 bytes, is far more than a pipe usually buffers, so the
    // program can finish only if its output is read while it still runs.
    const Case cases[] = {
        {"nothing", ""},
        {"line ends", "first\r\nsecond\n\r\n"},
        {"every byte value", everyByte},
        {"5 MiB", wintest::pseudoRandomBytes(5 << 20, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.output);
        const auto output = collect(program, {});
        // Asks whether there is a result, not whether it has content: in the "nothing" case an
        // optional holding "" passes and nullopt fails.
        ASSERT_TRUE(output);
        EXPECT_TRUE(sameBytes(*output, c.output));
    }
}

TEST_F(ProcessTest, FloodOfStandardErrorBeforeOutputIsDrainedAndDropped) {
    const std::string program = install("answer.exe");
    struct Case {
        std::size_t errorBytes;
        std::string output;
    };
    // The error output is 1,060,921 and 3,145,728 bytes. A program whose error pipe is full blocks
    // in its write, so a reader that waited for the end of standard output first would leave both
    // sides stuck. The second case adds 2 MiB of output, so neither pipe can be left for later.
    const Case cases[] = {
        {(1u << 20) + 12345, "the answer\r\n"},
        {3u << 20, wintest::pseudoRandomBytes(2 << 20, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorBytes);
        answer(c.output, 0, c.errorBytes);
        const auto output = collect(program, {});
        ASSERT_TRUE(output);
        EXPECT_TRUE(sameBytes(*output, c.output));
    }
}

TEST_F(ProcessTest, NonZeroExitGivesNothing) {
    const std::string program = install("answer.exe");
    // 259 is the value GetExitCodeProcess gives for a process that is still running.
    for (const int exitStatus : {1, 2, -1, 259}) {
        SCOPED_TRACE(exitStatus);
        // The program does write output here, so nullopt shows that the exit status overrules what
        // was collected. The -1 arrives as the unsigned exit code 0xFFFFFFFF.
        answer("output before the failure\r\n", exitStatus);
        EXPECT_EQ(collect(program, {}), std::nullopt);
    }
}

TEST_F(ProcessTest, ProgramThatCannotBeStartedGivesNothing) {
    // This file exists under a program's name but holds no executable image, so the failure comes
    // from starting it, not from looking it up.
    ASSERT_TRUE(wintest::writeRaw(scratch.path("notes.exe"), "not a program\r\n"));
    ASSERT_TRUE(wintest::makeDirectories(scratch.path("bin")));
    // With one empty folder as PATH, the bare name below cannot match a program installed on the
    // machine.
    setVariable(L"PATH", scratch.path("bin"));
    for (const std::string& program :
         {scratch.path("missing.exe"), scratch.path("missing"), std::string("vimo-no-such-program"),
          scratch.path("notes.exe")}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(collect(program, {}), std::nullopt);
    }
}

TEST_F(ProcessTest, NulInProgramOrArgumentStartsNothing) {
    const std::string program = install("answer.exe");
    // Followed by a NUL and ".exe", this prefix would be cut back to ...\answer. A path without a
    // program extension gets .exe appended, so the copy installed above would run.
    const std::string prefix = scratch.path("answer");
    answer("output");
    // Cut at the NUL, each of these names a program that would run.
    EXPECT_EQ(collect(program, {"first", std::string("se\0cond", 7)}), std::nullopt);
    EXPECT_EQ(collect(prefix + std::string("\0.exe", 5), {}), std::nullopt);
    EXPECT_EQ(collect(program + std::string("\0 x", 3), {}), std::nullopt);
    EXPECT_FALSE(startProgram(program, {std::string("\0", 1)}, FirstWindow::normal));
    EXPECT_FALSE(startProgram(prefix + std::string("\0.exe", 5), {}, FirstWindow::hidden));
    // A program started by mistake might not have written its record yet. Waiting first makes the
    // empty list conclusive.
    ASSERT_TRUE(wintest::waitForStartedPrograms());
    EXPECT_EQ(programsThatRan(), std::vector<std::string>{});
}

TEST_F(ProcessTest, CollectingRunHasNulInputPipedOutputsAndOnlyItsOwnHandles) {
    const std::string program = install("answer.exe");
    openCanary();
    answer("ok");
    // Joined with plain spaces, several of these would arrive changed: blanks and tabs split an
    // argument, and an empty one vanishes. The sixth holds two backslashes before a quote and has
    // to be passed with five: the two doubled to four, and one more to escape the quote. The last
    // mixes two-, three- and four-byte UTF-8; the four-byte character becomes a surrogate pair in
    // UTF-16.
    const std::vector<std::string> arguments = {
        "plain",      "two words",
        "",           "quote\"inside",
        "trailing\\", "slashes\\\\\" and quote",
        "tab\there",  "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"};
    ASSERT_EQ(collect(program, arguments), "ok");

    const auto ran = record("answer.exe");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->image, program);
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(ran->arguments, expected);
    EXPECT_EQ(ran->standardInput, "char");
    EXPECT_EQ(ran->standardOutput, "pipe");
    EXPECT_EQ(ran->standardError, "pipe");
    EXPECT_EQ(ran->flags, DWORD{STARTF_USESTDHANDLES});
    EXPECT_EQ(ran->canary, "absent");
}

// ---------------------------------------------------------------------------------------
// startProgram

TEST_F(ProcessTest, StartsAProgramWhosePathHasASpaceWithTheQuotedCommandLine) {
    const std::string program = install("with space\\tool.exe");
    openCanary();
    // These arguments cover the choice of quoting: the address has & and = but no blank and stays
    // bare, "two words" needs quotes, and the empty string has to be written as a pair of quotes
    // or it would be lost.
    ASSERT_TRUE(startProgram(program, {"--app=https://a.example/?q=1&r=2", "two words", ""},
                             FirstWindow::normal));
    ASSERT_TRUE(wintest::waitForStartedPrograms());

    const auto ran = record("tool.exe");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->image, program);
    // Compared as raw text, since different quoting can parse to the same arguments. Without
    // quotes around the path, the part before its space could be taken for the program.
    EXPECT_EQ(ran->commandLine,
              "\"" + program + "\" --app=https://a.example/?q=1&r=2 \"two words\" \"\"");
    EXPECT_EQ(ran->standardInput, "char");
    EXPECT_EQ(ran->standardOutput, "char");
    EXPECT_EQ(ran->standardError, "char");
    EXPECT_EQ(ran->canary, "absent");
}

TEST_F(ProcessTest, FirstWindowDecidesTheShowWindowRequest) {
    struct Case {
        const char* program;
        FirstWindow firstWindow;
        DWORD flags;
    };
    const Case cases[] = {
        {"normal.exe", FirstWindow::normal, STARTF_USESTDHANDLES},
        {"hidden.exe", FirstWindow::hidden, STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_TRUE(startProgram(install(c.program), {}, c.firstWindow));
        ASSERT_TRUE(wintest::waitForStartedPrograms());
        const auto ran = record(c.program);
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->flags, c.flags);
        // Windows heeds the show-window value only when this flag is set, so the normal case
        // leaves it unchecked.
        if (c.flags & STARTF_USESHOWWINDOW) {
            EXPECT_EQ(ran->showWindow, unsigned{SW_HIDE});
        }
    }
}

TEST_F(ProcessTest, PathWithoutProgramExtensionGetsOneAppended) {
    install("bin\\tool.exe");
    install("bin\\tool.v2.exe");
    // A file that is not a program under the very name given: without an extension of its
    // own the name is never tried as it stands.
    ASSERT_TRUE(wintest::writeRaw(scratch.path("bin\\tool"), "not a program"));
    struct Case {
        std::string given;
        const char* ran;
    };
    // The second row has a forward slash. In the third, .v2 is no program extension, so it stays
    // part of the name and .exe is added: tool.v2.exe.
    const Case cases[] = {
        {scratch.path("bin\\tool"), "bin\\tool.exe"},
        {scratch.path("bin/tool"), "bin\\tool.exe"},
        {scratch.path("bin\\tool.v2"), "bin\\tool.v2.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // The first two rows both run tool.exe and exactly one record is expected below, so the
        // records of the row before are deleted.
        for (const auto& name : programsThatRan())
            DeleteFileW(wintest::widen(records + "\\" + name).c_str());
        ASSERT_TRUE(startProgram(c.given, {"x"}, FirstWindow::normal));
        ASSERT_TRUE(wintest::waitForStartedPrograms());
        const auto names = programsThatRan();
        ASSERT_EQ(names.size(), 1u);
        const auto ran = wintest::readRecord(records + "\\" + names.front());
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->image, scratch.path(c.ran));
        // The first argument stays as the caller wrote it, with its slash and without .exe, while
        // image shows the file that was resolved.
        EXPECT_EQ(ran->arguments, (std::vector<std::string>{c.given, "x"}));
    }
    EXPECT_FALSE(startProgram(scratch.path("bin\\absent"), {}, FirstWindow::normal));
}

// ---------------------------------------------------------------------------------------
// The program search over the real file system

struct SearchCase {
    const char* name;
    const char* program;
    std::vector<const char*> programs;  // copies of the stand-in, below the scratch folder
    // A hard link is a second name for one file: comparing paths would call the two different,
    // comparing file identity the same. Needs bin\tool.exe among the programs.
    bool linkInCurrentDirectory;        // cwd\tool.exe as a hard link to bin\tool.exe
    // {S} is the scratch folder, {R} the same without its drive, {D} its drive ("C:").
    const char* path;
    const char* pathext;
    // An empty string is a case of its own: the variable exists without a value, and that already
    // takes the current directory out of the search.
    const char* noDefaultCurrentDirectory;  // nullptr: the variable does not exist
    const char* currentDirectory;           // below the scratch folder
    const char* ran;                        // below the scratch folder; nullptr: must fail
};

// gtest finds this overload through the argument's namespace. Without it, a failure would print
// the bytes of the struct instead of the row's name.
void PrintTo(const SearchCase& searchCase, std::ostream* out) { *out << searchCase.name; }

class ProgramSearchTest : public ProcessTest, public testing::WithParamInterface<SearchCase> {
protected:
    // For a root of C:\T\x, {S}\bin becomes C:\T\x\bin, {R}\bin becomes \T\x\bin, and {D}bin
    // becomes C:bin, which is relative to the current directory of that drive. Both cuts at 2 rely
    // on the root starting with a drive letter and a colon.
    std::string expand(std::string text) const {
        const std::string root = scratch.root();
        for (const auto& [token, value] : {std::pair<std::string, std::string>{"{S}", root},
                                           {"{R}", root.substr(2)},
                                           {"{D}", root.substr(0, 2)}}) {
            // The search starts from the front again after each replacement, so both tokens in
            // "{S}\other;{S}\bin" are filled in. It ends because no value contains its own token;
            // one that did would be replaced without end.
            for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) {
                text.replace(at, token.size(), value);
            }
        }
        return text;
    }
};

TEST_P(ProgramSearchTest, RunsTheFileTheSearchAllows) {
    const auto& row = GetParam();
    for (const char* folder : {"bin", "cwd", "other"}) {
        ASSERT_TRUE(wintest::makeDirectories(scratch.path(folder)));
    }
    for (const char* program : row.programs) install(program);
    if (row.linkInCurrentDirectory) {
        ASSERT_TRUE(CreateHardLinkW(wintest::widen(scratch.path("cwd\\tool.exe")).c_str(),
                                    wintest::widen(scratch.path("bin\\tool.exe")).c_str(),
                                    nullptr));
    }
    setVariable(L"PATH", expand(row.path));
    setVariable(L"PATHEXT", std::string(row.pathext));
    setVariable(L"NoDefaultCurrentDirectoryInExePath",
                row.noDefaultCurrentDirectory
                    ? std::optional<std::string>(row.noDefaultCurrentDirectory)
                    : std::nullopt);
    const std::string currentDirectory =
        *row.currentDirectory ? scratch.path(row.currentDirectory) : scratch.root();
    ASSERT_TRUE(SetCurrentDirectoryW(wintest::widen(currentDirectory).c_str()));

    const bool started = startProgram(row.program, {"x y"}, FirstWindow::normal);
    ASSERT_TRUE(wintest::waitForStartedPrograms());
    const auto names = programsThatRan();
    if (!row.ran) {
        EXPECT_FALSE(started);
        EXPECT_EQ(names, std::vector<std::string>{});
        return;
    }
    EXPECT_TRUE(started);
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    const auto ran = wintest::readRecord(records + "\\" + names.front());
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->image, scratch.path(row.ran));
    // The command line starts with the bare name as given, not with the path the search found;
    // image tells which copy ran.
    EXPECT_EQ(ran->commandLine, std::string(row.program) + " \"x y\"");
}

const char* const standardPathext = ".COM;.EXE;.BAT;.CMD";

// The rows pin down one rule: a relative place, be it the current directory or a relative PATH
// entry, never supplies the program but can stop the search. With different files in cwd and
// {S}\bin the start fails, whichever comes first on PATH. If cwd\tool.exe is a hard link to
// bin\tool.exe, both are one file and bin\tool.exe runs. Setting
// NoDefaultCurrentDirectoryInExePath, even to nothing, leaves out the current directory, but a "."
// on PATH still counts. The last rows vary PATHEXT, whose order decides between tool.com and
// tool.exe.
INSTANTIATE_TEST_SUITE_P(
    OverTheFileSystem, ProgramSearchTest,
    testing::Values(SearchCase{"FoundInAnAbsolutePathFolder",
                               "tool",
                               {"bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               standardPathext,
                               nullptr,
                               "cwd",
                               "bin\\tool.exe"},
                    SearchCase{"PathFoldersInOrder",
                               "tool",
                               {"bin\\tool.exe", "other\\tool.exe"},
                               false,
                               "{S}\\other;{S}\\bin",
                               standardPathext,
                               nullptr,
                               "cwd",
                               "other\\tool.exe"},
                    SearchCase{"CopyOnlyInTheCurrentDirectoryNeverRuns",
                               "tool",
                               {"cwd\\tool.exe"},
                               false,
                               "{S}\\bin",
                               standardPathext,
                               nullptr,
                               "cwd",
                               nullptr},
                    SearchCase{"CopyInTheCurrentDirectoryBlocksADifferentFileOnPath",
                               "tool",
                               {"cwd\\tool.exe", "bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               standardPathext,
                               nullptr,
                               "cwd",
                               nullptr},
                    SearchCase{"DifferentFileFailsTheSearchEvenWhenTheHeldBackOneFollows",
                               "tool",
                               {"cwd\\tool.exe", "bin\\tool.exe"},
                               false,
                               "{S}\\bin;{S}\\cwd",
                               standardPathext,
                               nullptr,
                               "cwd",
                               nullptr},
                    SearchCase{"CurrentDirectoryIsThePathFolder",
                               "tool",
                               {"bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               standardPathext,
                               nullptr,
                               "bin",
                               "bin\\tool.exe"},
                    SearchCase{"HardLinkInTheCurrentDirectoryIsTheSameFile",
                               "tool",
                               {"bin\\tool.exe"},
                               true,
                               "{S}\\bin",
                               standardPathext,
                               nullptr,
                               "cwd",
                               "bin\\tool.exe"},
                    SearchCase{"NoDefaultCurrentDirectorySetToNothingCounts",
                               "tool",
                               {"cwd\\tool.exe", "bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               standardPathext,
                               "",
                               "cwd",
                               "bin\\tool.exe"},
                    SearchCase{"NoDefaultCurrentDirectorySetToAValue",
                               "tool",
                               {"cwd\\tool.exe", "bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               standardPathext,
                               "1",
                               "cwd",
                               "bin\\tool.exe"},
                    SearchCase{"RelativePathEntryNeverSuppliesTheProgram",
                               "tool",
                               {"cwd\\rel\\tool.exe"},
                               false,
                               "rel",
                               standardPathext,
                               nullptr,
                               "cwd",
                               nullptr},
                    SearchCase{"RelativePathEntryBlocksADifferentFileLater",
                               "tool",
                               {"cwd\\rel\\tool.exe", "bin\\tool.exe"},
                               false,
                               "rel;{S}\\bin",
                               standardPathext,
                               "",
                               "cwd",
                               nullptr},
                    SearchCase{"DotPathEntryBlocksADifferentFileLater",
                               "tool",
                               {"cwd\\tool.exe", "bin\\tool.exe"},
                               false,
                               ".;{S}\\bin",
                               standardPathext,
                               "",
                               "cwd",
                               nullptr},
                    SearchCase{"RelativePathEntryReachingTheSameFileAsALaterOne",
                               "tool",
                               {"bin\\tool.exe"},
                               false,
                               "bin;{S}\\bin",
                               standardPathext,
                               "",
                               "",
                               "bin\\tool.exe"},
                    SearchCase{"RootedPathEntryWithoutDriveIsRelative",
                               "tool",
                               {"bin\\tool.exe"},
                               false,
                               "{R}\\bin",
                               standardPathext,
                               "",
                               "cwd",
                               nullptr},
                    SearchCase{"DriveRelativePathEntryIsRelative",
                               "tool",
                               {"bin\\tool.exe"},
                               false,
                               "{D}bin",
                               standardPathext,
                               "",
                               "",
                               nullptr},
                    SearchCase{"PathEntryWithForwardSlashesAndATrailingOne",
                               "tool",
                               {"bin\\tool.exe"},
                               false,
                               "{S}/bin/",
                               standardPathext,
                               nullptr,
                               "cwd",
                               "bin\\tool.exe"},
                    SearchCase{"QuotedPathEntryWithASemicolon",
                               "tool",
                               {"semi;colon\\tool.exe"},
                               false,
                               "\"{S}\\semi;colon\"",
                               standardPathext,
                               nullptr,
                               "cwd",
                               "semi;colon\\tool.exe"},
                    SearchCase{"QuotedPathEntryWithSpacesAmongEmptyEntries",
                               "tool",
                               {"with space\\tool.exe"},
                               false,
                               ";;\"{S}\\with space\";",
                               standardPathext,
                               nullptr,
                               "cwd",
                               "with space\\tool.exe"},
                    SearchCase{"PathextInItsOwnOrder",
                               "tool",
                               {"bin\\tool.com", "bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               ".COM;.EXE",
                               nullptr,
                               "cwd",
                               "bin\\tool.com"},
                    SearchCase{"PathextWithoutDots",
                               "tool",
                               {"bin\\tool.com", "bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               "EXE;COM",
                               nullptr,
                               "cwd",
                               "bin\\tool.exe"},
                    SearchCase{"PathextInLowerCase",
                               "tool",
                               {"bin\\tool.com", "bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               ".bat;.exe;.com",
                               nullptr,
                               "cwd",
                               "bin\\tool.exe"},
                    SearchCase{"EmptyPathextMeansTheUsualExtensions",
                               "tool",
                               {"bin\\tool.com", "bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               "",
                               nullptr,
                               "cwd",
                               "bin\\tool.com"},
                    SearchCase{"PathextWithoutTheProgramsExtension",
                               "tool",
                               {"bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               ".BAT;.CMD",
                               nullptr,
                               "cwd",
                               nullptr},
                    SearchCase{"NameWithItsOwnExtension",
                               "tool.exe",
                               {"bin\\tool.exe"},
                               false,
                               "{S}\\bin",
                               ".BAT",
                               nullptr,
                               "cwd",
                               "bin\\tool.exe"}),
    [](const testing::TestParamInfo<SearchCase>& searchCase) {
        // gtest builds the test's name from this, so row names must be unique and made of letters,
        // digits and underscores.
        return std::string(searchCase.param.name);
    });

}  // namespace
}  // namespace vimo::platform
