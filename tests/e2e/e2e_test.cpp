// The launcher end to end: what it starts, with what command line, and what it leaves on disk.
#include <gtest/gtest.h>

#include "harness.h"
// winioctl.h needs windows.h first.
#include <winioctl.h>

#include "ordinary/launcher/build_settings.h"
#include "platform/command_line.h"
#include "tenant/launcher/build_settings.h"
#include "workspace/prompt.h"

namespace vimo::e2e {
namespace {

// Drives built launcher programs through prepared scenarios and judges them by the records that
// the started programs leave. A test puts files, programs, environment variables and the dialog's
// answer into a Scenario, runs one build, then reads back which programs ran, their arguments and
// the workspace file. The setup has to come before the run it is meant for, and a scenario can be
// run again to show what an earlier start left behind. Each run is expected to exit with 0, even
// where nothing could be opened.
constexpr unsigned long hiddenStart = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;

// Gives the switches in the form that joined(arguments, 1) returns, so one comparison covers their
// number, order and content. The program path in argument 0 is left out.
std::string browserArgumentsFor(const std::string& address, const std::wstring& profile) {
    return "--app=" + address + "|--user-data-dir=" + narrow(profile) + "|--no-first-run";
}

// Starts at index from, so {"chrome.exe", "a", "b"} with from 1 gives "a|b". A from at or past the
// end gives an empty string.
std::string joined(const std::vector<std::string>& arguments, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < arguments.size(); ++i) {
        if (i > from) text += "|";
        text += arguments[i];
    }
    return text;
}

// Creation flags that a started program can see for itself: still in the job the driver
// runs the launcher in (no breaking away) and at normal priority (no priority class).
void expectPlainCreationFlags(const Record& record) {
    EXPECT_EQ(record.job, "inside");
    EXPECT_EQ(record.priority, static_cast<unsigned long>(NORMAL_PRIORITY_CLASS));
}

std::string ordinaryAddressFor(const std::string& slug) {
    return "https://" + slug + "." + std::string(e2e_ordinary::baseDomain);
}

// ---------------------------------------------------------------------------------------------
// Which browser is started

struct DiscoveryCase {
    // Also becomes the test's name through the generator at the end of the table, so it has to be
    // unique among the rows and hold only letters, digits and underscores.
    const char* name;
    std::vector<const wchar_t*> installed;  // stand-ins put in place
    std::vector<const wchar_t*> folders;    // directories named like a browser program
    const wchar_t* expected;                // what runs; nullptr: the URL opener
};

class BrowserDiscovery : public testing::TestWithParam<DiscoveryCase> {};

// The saved address keeps the first-start question out of the run, so exactly one program is
// expected: the chosen browser or the URL opener.
TEST_P(BrowserDiscovery, StartsTheFirstInstalledBrowserInOrderOfPreference) {
    Scenario scenario;
    for (const auto* program : GetParam().installed) scenario.installProgram(program);
    for (const auto* folder : GetParam().folders) scenario.makeDirectory(folder);
    scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace", "https://a.example");

    ASSERT_EQ(scenario.run(programs().ordinary), 0u);

    const auto ran = scenario.programsThatRan();
    ASSERT_EQ(ran.size(), 1u);
    if (!GetParam().expected) {
        EXPECT_EQ(ran[0], L"rundll32.exe");
        return;
    }
    const std::wstring expected = scenario.path(GetParam().expected);
    // Records are looked up by file name alone, so a path ending in "\Application\chrome.exe" is
    // looked up as "chrome.exe". That name is the same for all Chrome locations, which is why
    // argument 0 is compared with the full path below.
    const auto record = scenario.record(expected.substr(expected.find_last_of(L'\\') + 1));
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->arguments.empty());
    EXPECT_EQ(record->arguments[0], narrow(expected));
}

// Taken together the rows fix one order: Chrome for the user, for all, x86; then Edge x86, for
// all, for the user; then Brave for the user, for all. Edge alone puts x86 first and the user's
// copy last. A change to the launcher's order has to be matched here.
INSTANTIATE_TEST_SUITE_P(
    Rows, BrowserDiscovery,
    testing::Values(
        DiscoveryCase{
            "ChromeForUserBeatsChromeForAll", {chromeForAll, chromeForUser}, {}, chromeForUser},
        DiscoveryCase{"ChromeForAllBeatsChromeX86", {chromeX86, chromeForAll}, {}, chromeForAll},
        DiscoveryCase{"ChromeX86", {chromeX86}, {}, chromeX86},
        DiscoveryCase{"EdgeX86BeatsEdgeForAll", {edgeForAll, edgeX86, edgeForUser}, {}, edgeX86},
        DiscoveryCase{"EdgeForAllBeatsEdgeForUser", {edgeForAll, edgeForUser}, {}, edgeForAll},
        DiscoveryCase{"EdgeForUserLast", {edgeForUser}, {}, edgeForUser},
        DiscoveryCase{"AnyChromeBeatsAnyEdge", {edgeX86, chromeX86}, {}, chromeX86},
        DiscoveryCase{"AnyEdgeBeatsAnyBrave", {braveForUser, edgeForUser}, {}, edgeForUser},
        DiscoveryCase{
            "BraveForUserBeatsBraveForAll", {braveForAll, braveForUser}, {}, braveForUser},
        DiscoveryCase{"BraveForAll", {braveForAll}, {}, braveForAll},
        DiscoveryCase{"BraveIsNeverLookedForBelowX86", {braveX86}, {}, nullptr},
        DiscoveryCase{"NoBrowser", {}, {}, nullptr},
        DiscoveryCase{
            "DirectoryNamedLikeChromeIsSkipped", {chromeForAll}, {chromeForUser}, chromeForAll}),
    [](const testing::TestParamInfo<DiscoveryCase>& row) { return std::string(row.param.name); });

TEST(BrowserDiscovery, SameFolderInTwoRootsFindsTheFirstRow) {
    Scenario scenario;
    // Both variables now name one folder, so the x86 row and the row for all users lead to the
    // same msedge.exe. No address is saved, so the test looks only at the browser's record and its
    // path.
    scenario.environment()[L"ProgramFiles(x86)"] = scenario.environment()[L"ProgramFiles"];
    scenario.installProgram(edgeForAll);
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    const auto record = scenario.record(L"msedge.exe");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments[0],
              narrow(scenario.path(L"Program Files\\Microsoft\\Edge\\Application\\msedge.exe")));
}

// A root variable that is unset or empty must not turn its rows into paths relative to the
// current directory, where anything could have been put.
TEST(BrowserDiscovery, UnsetOrEmptyRootsNeverFindABrowserInTheCurrentDirectory) {
    // An unset variable and one that exists but is empty are different states for a Windows
    // program, so each gets its own scenario.
    for (const bool unset : {true, false}) {
        Scenario scenario;
        for (const auto* root : {L"LOCALAPPDATA", L"ProgramFiles", L"ProgramFiles(x86)"}) {
            if (unset) {
                scenario.unset(root);
            } else {
                scenario.environment()[root] = L"";
            }
        }
        // This is where a row with nothing in front of it would lead if it were resolved against
        // the current directory. The opener being the only program that ran shows the planted copy
        // was passed over.
        scenario.installProgram(L"cwd\\Google\\Chrome\\Application\\chrome.exe");
        scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace",
                           "https://a.example");
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        EXPECT_EQ(scenario.programsThatRan(), std::vector<std::wstring>{L"rundll32.exe"})
            << (unset ? "unset" : "empty");
    }
}

// Discovery goes by the file being there, so the empty chrome.exe of the user wins over the
// working copy for all users. Once its start fails, neither the next browser nor the URL opener is
// tried, and the exit code is still 0.
TEST(BrowserDiscovery, ABrowserThatCannotStartOpensNothingElse) {
    Scenario scenario;
    scenario.writeFile(chromeForUser, "");  // exists, but is no program
    scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace", "https://a.example");
    scenario.installProgram(chromeForAll);
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_TRUE(scenario.programsThatRan().empty());
}

// ---------------------------------------------------------------------------------------------
// How the browser and the URL opener are started

TEST(BrowserLaunch, StartsTheAppWindowHiddenWithOnlyTheNullDeviceInherited) {
    Scenario scenario;
    scenario.installProgram(chromeForAll);
    scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace",
                       "https://dorun.vimo.example.com");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);

    const auto record = scenario.record(L"chrome.exe");
    ASSERT_TRUE(record);
    const std::string program = narrow(scenario.path(chromeForAll));
    const std::string profile = narrow(scenario.dataDirectory()) + "\\profile";
    // Compared as raw text, because quoting is part of what is checked. The profile switch is
    // quoted as a whole since the path holds the blank of "Ann Lee"; the address has nothing that
    // needs quotes and stays bare.
    EXPECT_EQ(record->commandLine,
              "\"" + program + "\" --app=https://dorun.vimo.example.com \"--user-data-dir=" +
                  profile + "\" --no-first-run");
    EXPECT_EQ(record->flags, hiddenStart);
    // Windows heeds the show value only when STARTF_USESHOWWINDOW is among the flags, so this
    // check and the one on hiddenStart belong together.
    EXPECT_EQ(record->showWindow, static_cast<unsigned>(SW_HIDE));
    // The null device is a character device, hence "char"; a pipe or a file on disk would be of
    // another kind.
    EXPECT_EQ(record->standardInput, "char");
    EXPECT_EQ(record->standardOutput, "char");
    EXPECT_EQ(record->standardError, "char");
    EXPECT_EQ(record->canary, "absent");
    EXPECT_EQ(record->directory, narrow(scenario.currentDirectory()));
    expectPlainCreationFlags(*record);
}

TEST(BrowserLaunch, HandsTheAddressToTheUrlOpenerWhenNoBrowserIsInstalled) {
    Scenario scenario;
    scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace",
                       "https://dorun.vimo.example.com");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);

    const auto record = scenario.record(L"rundll32.exe");
    ASSERT_TRUE(record);
    // The program is named as plain "rundll32", without a path, unlike the browser. The address is
    // the third argument, which is where openedAddress looks for it.
    EXPECT_EQ(record->commandLine,
              "rundll32 url.dll,FileProtocolHandler https://dorun.vimo.example.com");
    // STARTF_USESHOWWINDOW is missing on purpose: unlike the browser, the opener is started
    // without a request to hide its window.
    EXPECT_EQ(record->flags, static_cast<unsigned long>(STARTF_USESTDHANDLES));
    EXPECT_EQ(record->standardInput, "char");
    EXPECT_EQ(record->standardOutput, "char");
    EXPECT_EQ(record->canary, "absent");
    expectPlainCreationFlags(*record);
}

TEST(BrowserLaunch, AddressesWithBlanksAndQuotesStayOneArgument) {
    // Each address strains one quoting rule: a blank, inner quotes, a backslash before a quote,
    // one at the very end, and a letter outside ASCII. In the third, the backslash before the
    // quote must be doubled and the quote escaped, giving three backslashes and a quote, and the
    // last backslash must be doubled so that it does not escape the closing quote.
    const std::vector<std::string> addresses = {"https://a.example/x y", "https://a.example/\"q\"",
                                                "https://a.example/\\\" z\\", "https://é.example"};
    for (const auto& address : addresses) {
        Scenario scenario;
        scenario.installProgram(chromeForUser);
        scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace", address);
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        const auto record = scenario.record(L"chrome.exe");
        ASSERT_TRUE(record) << address;
        EXPECT_EQ(joined(record->arguments, 1),
                  browserArgumentsFor(address, scenario.dataDirectory() + L"\\profile"));
    }
}

// ---------------------------------------------------------------------------------------------
// The launch sequence: data directory, profile directory, which address a start opens

const wchar_t* const workspaceFile = L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace";

// Reads the address from whichever program got it. A chrome.exe record counts only with four
// arguments (program, address, profile, --no-first-run), and substr(6) drops the six characters of
// "--app=". Otherwise the opener's third argument is used, and with neither the result is nullopt.
// Edge and Brave are not looked at, so a test that installs one of them has to read its record
// itself.
std::optional<std::string> openedAddress(const Scenario& scenario) {
    if (const auto browser = scenario.record(L"chrome.exe")) {
        if (browser->arguments.size() == 4 && browser->arguments[1].rfind("--app=", 0) == 0) {
            return browser->arguments[1].substr(6);
        }
    }
    if (const auto opener = scenario.record(L"rundll32.exe")) {
        if (opener->arguments.size() == 3) return opener->arguments[2];
    }
    return std::nullopt;
}

// With APPDATA unset the data directory is the relative "Vimo", and the browser gets the profile
// path in that relative form too. It holds no blank and means the right folder only because the
// browser starts in the launcher's current directory.
TEST(LaunchSequence, WithoutAppdataEverythingLivesBelowTheCurrentDirectory) {
    Scenario scenario;
    scenario.unset(L"APPDATA");
    scenario.installProgram(chromeForUser);
    scenario.writeFile(L"cwd\\Vimo\\workspace", "https://here.example");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);

    const auto record = scenario.record(L"chrome.exe");
    ASSERT_TRUE(record);
    EXPECT_EQ(joined(record->arguments, 1),
              "--app=https://here.example|--user-data-dir=Vimo\\profile|--no-first-run");
    EXPECT_EQ(
        GetFileAttributesW(scenario.path(L"cwd\\Vimo\\profile").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
        static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST(LaunchSequence, AppdataEndingInABackslashGivesNoDoubledBackslash) {
    Scenario scenario;
    scenario.environment()[L"APPDATA"] += L"\\";
    scenario.installProgram(chromeForUser);
    scenario.writeFile(workspaceFile, "https://a.example");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    const auto record = scenario.record(L"chrome.exe");
    ASSERT_TRUE(record);
    // Argument 2 is the profile switch, after the program and the address. It must show a single
    // backslash before "profile" although APPDATA already ended in one.
    EXPECT_EQ(record->arguments[2],
              "--user-data-dir=" + narrow(scenario.dataDirectory()) + "\\profile");
}

// Two scenarios: in the first the profile directory exists and its content must survive the start;
// in the second a plain file holds the name, so the directory cannot be made, and the address must
// be opened all the same.
TEST(LaunchSequence, ExistingProfileIsLeftAloneAndAFileInItsPlaceDoesNotStopTheStart) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    scenario.writeFile(workspaceFile, "https://a.example");
    scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\profile\\Local State", "{}");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_EQ(scenario.readFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\profile\\Local State"),
              "{}");
    EXPECT_EQ(openedAddress(scenario), "https://a.example");

    Scenario blocked;
    blocked.installProgram(chromeForUser);
    blocked.writeFile(workspaceFile, "https://a.example");
    blocked.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\profile", "not a folder");
    ASSERT_EQ(blocked.run(programs().ordinary), 0u);
    EXPECT_EQ(openedAddress(blocked), "https://a.example");
}

TEST(LaunchSequence, OrdinaryBuildOpensTheSavedAddressWithoutAskingAndLeavesTheFile) {
    // The blank after \xFF also ends the hex escape. Trimming takes off the final blank and line
    // break, so the 0xFF byte becomes the last character of the address.
    const std::string saved = "\xEF\xBB\xBFhttps://saved.example/a b\r\nsecond\xFF \r\n";
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    scenario.writeFile(workspaceFile, saved);
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_FALSE(scenario.record(L"powershell.exe"));
    // Trimmed at the ends only; the byte-order mark and the inner line break stay, and the
    // invalid byte reaches the browser as U+FFFD.
    EXPECT_EQ(openedAddress(scenario),
              "\xEF\xBB\xBFhttps://saved.example/a b\r\nsecond\xEF\xBF\xBD");
    // Compared byte for byte with what was written: trimming and the replacement of the invalid
    // byte apply to the opened address and are not written back.
    EXPECT_EQ(scenario.readFile(workspaceFile), saved);
}

TEST(LaunchSequence, TenantBuildNeverAsksAndPinsTheWorkspaceFile) {
    const std::string tenantURL(e2e_tenant::defaultURL);
    // The empty string stands for no file at all, since the write below is skipped for it. The
    // other value is a different workspace, which must be overwritten. In both cases the file ends
    // up holding exactly the build's address, with no line break after it.
    for (const char* before : {"", "https://other.vimo.example.com"}) {
        Scenario scenario;
        scenario.installProgram(chromeForUser);
        if (*before) scenario.writeFile(workspaceFile, before);
        ASSERT_EQ(scenario.run(programs().tenant), 0u);
        EXPECT_FALSE(scenario.record(L"powershell.exe"));
        EXPECT_EQ(openedAddress(scenario), tenantURL);
        EXPECT_EQ(scenario.readFile(workspaceFile), tenantURL) << "before: " << before;
    }
}

TEST(LaunchSequence, TenantBuildOpensItsAddressWhenTheWorkspaceFileIsReadOnly) {
    Scenario scenario;
    // Where the read-only attribute does not stop writes, the launcher would replace the file and
    // the last check would fail for a reason that has nothing to do with it, so the test is
    // skipped.
    if (!test::readOnlyFilesAreEnforced(scenario.root())) {
        GTEST_SKIP() << "read-only files are writable here (Wine with root rights)";
    }
    scenario.writeFile(workspaceFile, "https://other.example");
    SetFileAttributesW(scenario.path(workspaceFile).c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_EQ(scenario.run(programs().tenant), 0u);
    // The file still holds the other address, so the opened one must come from the build's own
    // setting and not from reading the file back. No browser is installed here, so it arrives
    // through the URL opener.
    EXPECT_EQ(openedAddress(scenario), std::string(e2e_tenant::defaultURL));
    EXPECT_EQ(scenario.readFile(workspaceFile), "https://other.example");
}

// A tenant build would do the opposite on both counts: ask nothing and write its address to the
// workspace file.
TEST(LaunchSequence, OnlyExactlyOneMakesATenantBuild) {
    Scenario scenario;
    ASSERT_EQ(scenario.run(programs().notTenant), 0u);
    EXPECT_TRUE(scenario.record(L"powershell.exe"));
    EXPECT_FALSE(scenario.readFile(workspaceFile));
}

TEST(LaunchSequence, ReleaseBuildOpensTheSavedWorkspace) {
    Scenario scenario;
    scenario.installProgram(edgeForAll);
    scenario.writeFile(workspaceFile, "https://dorun.vimo.example.com\r\n");
    ASSERT_EQ(scenario.run(programs().release), 0u);
    const auto record = scenario.record(L"msedge.exe");
    ASSERT_TRUE(record);
    // Read straight from the record because openedAddress knows only chrome.exe and the URL
    // opener. The line break at the end of the saved file must be gone.
    EXPECT_EQ(record->arguments[1], "--app=https://dorun.vimo.example.com");
}

// ---------------------------------------------------------------------------------------------
// The first-start question

TEST(WorkspacePrompt, AGoodAnswerIsSavedAndOpened) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    // The answer is trimmed and put in lower case before it becomes the first part of the address,
    // so "  DoRun " gives "dorun". What is saved is the whole address, not the answer.
    scenario.answer("  DoRun \r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);

    const std::string address = ordinaryAddressFor("dorun");
    EXPECT_EQ(openedAddress(scenario), address);
    EXPECT_EQ(scenario.readFile(workspaceFile), address);

    const auto powershell = scenario.record(L"powershell.exe");
    ASSERT_TRUE(powershell);
    // The script for this build's hostile domain, written out by hand: every "$", backtick
    // and double quote (straight or curly) escaped with a backtick, CR LF as `r`n.
    const std::string expectedScript =
        R"~(Add-Type -AssemblyName Microsoft.VisualBasic; $slug = )~"
        R"~([Microsoft.VisualBasic.Interaction]::InputBox("Which Vimo workspace?`r`n`r`n)~"
        R"~(The first part of your address - if you use dorun.)~"
        R"~(it's `"q`" `$env:PATH ``n ‘x’ `“y`” é`r`n.example, enter dorun.`r`n`r`n)~"
        R"~(Leave it blank to sign in from the start.", 'Vimo', ''); Write-Output $slug)~";
    EXPECT_EQ(powershell->arguments,
              (std::vector<std::string>{"powershell", "-NoProfile", "-Command", expectedScript}));
    // rfind with position 0 tests only the start of the text. The parsed arguments above show that
    // the script arrived as one argument; this shows the unparsed start, with the opening quote of
    // the script.
    EXPECT_EQ(powershell->commandLine.rfind("powershell -NoProfile -Command \"", 0), 0u);
    EXPECT_EQ(powershell->flags, static_cast<unsigned long>(STARTF_USESTDHANDLES));
    EXPECT_EQ(powershell->standardInput, "char");
    // The answer comes back on standard output, so that is a pipe here, and so is standard error.
    // Input stays on a character device, as for the browser.
    EXPECT_EQ(powershell->standardOutput, "pipe");
    EXPECT_EQ(powershell->standardError, "pipe");
    EXPECT_EQ(powershell->canary, "absent");
    expectPlainCreationFlags(*powershell);
    // What the plain flags give a console program here. Windows would give it a new console
    // with a window; under Wine, started by a GUI program that a console program started, it
    // gets none at all, while CREATE_NO_WINDOW or CREATE_NEW_CONSOLE give it a console
    // without a window, so either flag fails this. DETACHED_PROCESS cannot be told apart.
    EXPECT_EQ(powershell->console, "none");
}

struct NoAnswerCase {
    const char* name;
    std::string standardOutput;
    int exitStatus;
    bool powershellInstalled;
};

class NoUsableAnswer : public testing::TestWithParam<NoAnswerCase> {};

// Saving nothing matters as much as opening the default address: a saved default would count as an
// answer and keep the question from coming up at the next start.
TEST_P(NoUsableAnswer, OpensTheDefaultAddressAndSavesNothing) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    if (!GetParam().powershellInstalled) DeleteFileW(scenario.path(L"bin\\powershell.exe").c_str());
    scenario.answer(GetParam().standardOutput, GetParam().exitStatus);
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_EQ(openedAddress(scenario), std::string(e2e_ordinary::defaultURL));
    EXPECT_FALSE(scenario.readFile(workspaceFile));
}

// The last two rows offer "dorun", which would be good otherwise, so only the exit status or the
// missing program can explain the default address. "..." is not empty, but no workspace name is
// left of it.
INSTANTIATE_TEST_SUITE_P(Answers, NoUsableAnswer,
                         testing::Values(NoAnswerCase{"Cancel", "", 0, true},
                                         NoAnswerCase{"EmptyBox", "\r\n", 0, true},
                                         NoAnswerCase{"DotsOnly", "...\r\n", 0, true},
                                         NoAnswerCase{"NonZeroExit", "dorun\r\n", 1, true},
                                         NoAnswerCase{"NoPowershell", "dorun\r\n", 0, false}),
                         [](const testing::TestParamInfo<NoAnswerCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(WorkspacePrompt, ABlankAnswerAsksAgainNextTimeAndASavedOneDoesNot) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    scenario.answer("\r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    // Changes the answer for the second run only because the blank one saved nothing and the
    // launcher asks again. The third run finds the saved address.
    scenario.answer("dorun\r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_TRUE(scenario.record(L"powershell.exe"));
    EXPECT_TRUE(scenario.record(L"powershell.exe.1"));
    // Later records of the same program get a number: the first is the plain name, the second ends
    // in .1. A missing .2 means that three starts asked twice.
    EXPECT_FALSE(scenario.record(L"powershell.exe.2"));
    EXPECT_EQ(scenario.readFile(workspaceFile), ordinaryAddressFor("dorun"));
}

TEST(WorkspacePrompt, PlentyOnStandardErrorBeforeTheAnswerDoesNotHang) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    // 3 << 20 is 3,145,728, far more than a pipe usually holds. A launcher that read standard
    // output to its end first would wait for a program that is itself stuck writing to a full
    // error pipe, so both have to be drained together.
    scenario.answer("dorun\r\n", 0, 3 << 20);
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_EQ(scenario.readFile(workspaceFile), ordinaryAddressFor("dorun"));
}

TEST(WorkspacePrompt, AnAnswerThatCannotBeSavedIsStillOpened) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    // A directory cannot be read as a file either, so the launcher finds no saved address and
    // asks.
    scenario.makeDirectory(workspaceFile);  // every write to the workspace file fails
    scenario.answer("dorun\r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_EQ(openedAddress(scenario), ordinaryAddressFor("dorun"));
}

// Neither the workspace file nor the profile directory can be created here, and the start must go
// on without both. The last check shows that the file in the way was not replaced or written to.
TEST(WorkspacePrompt, AMissingDataDirectoryStillOpensTheAnswer) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    // The data directory would have to be created below a file, so it cannot exist.
    scenario.writeFile(L"roaming-file", "");
    scenario.environment()[L"APPDATA"] = scenario.path(L"roaming-file");
    scenario.answer("dorun\r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_EQ(openedAddress(scenario), ordinaryAddressFor("dorun"));
    EXPECT_EQ(scenario.readFile(L"roaming-file"), "");
}

// Whatever sits in the current directory must never be run as powershell.
TEST(WorkspacePrompt, APowershellInTheCurrentDirectoryIsNeverRun) {
    for (const bool alsoOnPath : {false, true}) {
        Scenario scenario;
        scenario.installProgram(chromeForUser);
        if (!alsoOnPath) DeleteFileW(scenario.path(L"bin\\powershell.exe").c_str());
        scenario.installProgram(L"cwd\\powershell.exe");
        // A distinctive answer: if a copy did run, "planted" would turn up in the opened address
        // instead of the default one.
        scenario.answer("planted\r\n");
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        // A copy in the current directory found first blocks a different one on PATH too.
        EXPECT_FALSE(scenario.record(L"powershell.exe")) << "also on PATH: " << alsoOnPath;
        EXPECT_EQ(openedAddress(scenario), std::string(e2e_ordinary::defaultURL));
    }
}

TEST(WorkspacePrompt, ACurrentDirectoryCopyIsIgnoredWhenTheSwitchVariableExists) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    scenario.installProgram(L"cwd\\powershell.exe");
    // The value is empty to show that the variable only has to exist. With it set, the search
    // leaves out the current directory and gets to the copy in bin, which the image check below
    // confirms.
    scenario.environment()[L"NoDefaultCurrentDirectoryInExePath"] = L"";
    scenario.answer("dorun\r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    const auto powershell = scenario.record(L"powershell.exe");
    ASSERT_TRUE(powershell);
    EXPECT_EQ(powershell->image, narrow(scenario.path(L"bin\\powershell.exe")));
    EXPECT_EQ(openedAddress(scenario), ordinaryAddressFor("dorun"));
}

// ---------------------------------------------------------------------------------------------
// Hostile input: workspace files, environments and planted files that must not lead the
// launcher into running something else, crashing, or ending with nothing opened

// The URL opener runs a program's path or a file: address as readily as it opens a web page.
TEST(Hardening, OnlyWebAddressesReachTheUrlOpener) {
    const struct {
        const char* saved;
        bool opened;
    } cases[] = {
        {"https://dorun.vimo.example.com", true},
        {"HTTP://dorun.vimo.example.com", true},
        {R"(C:\Users\x\Downloads\tool.exe)", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {R"(\\server\share\tool.exe)", false},
        {"dorun.vimo.example.com", false},
    };
    for (const auto& c : cases) {
        Scenario scenario;
        scenario.writeFile(workspaceFile, c.saved);
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        EXPECT_EQ(scenario.programsThatRan().size(), c.opened ? 1u : 0u) << c.saved;
        if (c.opened) {
            EXPECT_EQ(openedAddress(scenario), c.saved);
        }
    }
}

TEST(Hardening, BrowserFoundAtARelativeRootIsNeverStarted) {
    // Each value would make the rows relative to the current directory (or to drive C's
    // current folder), where a planted browser waits.
    for (const wchar_t* root : {L".", L"Users\\ann", L"C:relative"}) {
        Scenario scenario;
        for (const auto* variable : {L"LOCALAPPDATA", L"ProgramFiles", L"ProgramFiles(x86)"}) {
            scenario.environment()[variable] = root;
        }
        // Plants the browser where the root would lead: "." gives cwd\Google\..., and "Users\ann"
        // gives cwd\Users\ann\Google\.... For "C:relative" the copy that matters is the next one,
        // below cwd\relative, reached when drive C's current folder is cwd.
        scenario.installProgram(std::wstring(L"cwd\\") + (root[0] == L'.' ? L"" : L"Users\\ann\\") +
                                L"Google\\Chrome\\Application\\chrome.exe");
        scenario.installProgram(L"cwd\\relative\\Google\\Chrome\\Application\\chrome.exe");
        scenario.writeFile(workspaceFile, "https://a.example");
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        EXPECT_EQ(scenario.programsThatRan(), std::vector<std::wstring>{L"rundll32.exe"})
            << narrow(root);
    }
}

// cmd.exe would read the command line again by rules no argument quoting survives.
TEST(Hardening, BatchFilesAreNeverStarted) {
    // Prints an answer that would be accepted and leaves a file among the records, so a batch file
    // that ran would show up in what was opened as well as on disk.
    const std::string batch =
        "@echo dorun\r\n@echo ran>\"%VIMO_STANDIN_RECORDS%\\batch.record\"\r\n";
    {
        // The dialog: a powershell.cmd first on PATH, an .exe behind it.
        Scenario scenario;
        scenario.installProgram(chromeForUser);
        scenario.installProgram(L"later\\powershell.exe");
        DeleteFileW(scenario.path(L"bin\\powershell.exe").c_str());
        scenario.writeFile(L"bin\\powershell.cmd", batch);
        // bin comes before later, so powershell.cmd is found first. The check below expects
        // chrome.exe alone: the search ends at the batch file and does not go on to the .exe
        // behind it.
        scenario.environment()[L"PATH"] = scenario.path(L"bin") + L";" + scenario.path(L"later");
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        EXPECT_EQ(scenario.programsThatRan(), std::vector<std::wstring>{L"chrome.exe"});
        EXPECT_EQ(openedAddress(scenario), std::string(e2e_ordinary::defaultURL));
        EXPECT_FALSE(scenario.readFile(workspaceFile));
    }
    {
        // The opener: PATHEXT puts .BAT before .EXE, and both are there.
        Scenario scenario;
        scenario.environment()[L"PATHEXT"] = L".BAT;.EXE";
        scenario.writeFile(L"bin\\rundll32.bat", batch);
        scenario.writeFile(workspaceFile, "https://a.example");
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        // With an address saved and no browser installed the opener is the only program left to
        // start, and finding the .bat first means that nothing runs, although the .exe is there
        // too.
        EXPECT_TRUE(scenario.programsThatRan().empty());
    }
}

TEST(Hardening, PathextOfSeparatorsAloneNamesNoProgramExtension) {
    Scenario scenario;
    scenario.environment()[L"PATHEXT"] = L";";
    // The browser still starts because its rows are full paths ending in chrome.exe, which need no
    // extension from PATHEXT.
    scenario.installProgram(chromeForUser);
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    // "powershell" has no extension of its own, so nothing matches it.
    EXPECT_EQ(scenario.programsThatRan(), std::vector<std::wstring>{L"chrome.exe"});
    EXPECT_EQ(openedAddress(scenario), std::string(e2e_ordinary::defaultURL));
}

// A PATHEXT entry is an extension, never a way into another folder or to a stream of a file.
TEST(Hardening, PathextEntriesHoldingSeparatorsOrAColonAreIgnored) {
    Scenario scenario;
    // ".\..\other.exe" after "rundll32" would lead to this one.
    scenario.installProgram(L"bin\\other.exe");
    // Only the last entry is a real extension. The first would name a stream of a file called
    // rundll32, and the next two would step through a folder to other.exe, once with each kind of
    // slash. Bad entries are passed over one by one, so .EXE still counts.
    scenario.environment()[L"PATHEXT"] = L":s.exe;.\\..\\other.exe;./../other.exe;.EXE";
    scenario.writeFile(workspaceFile, "https://a.example");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_EQ(scenario.programsThatRan(), std::vector<std::wstring>{L"rundll32.exe"});
}

// Windows refuses a command line of more than 32,766 UTF-16 units; Wine cuts it short.
TEST(Hardening, ACommandLineTooLongToWriteWholeStartsNothing) {
    for (const std::size_t excess : {0u, 1u}) {
        Scenario scenario;
        scenario.installProgram(chromeForUser);
        // The whole expected command line except for the address, which is put directly after
        // "--app=". The address has no blank or quote, so it adds just its own length.
        const std::string fixed = "\"" + narrow(scenario.path(chromeForUser)) + "\" --app=" +
                                  " \"--user-data-dir=" + narrow(scenario.dataDirectory()) +
                                  "\\profile\" --no-first-run";
        // These 18 characters count towards the limit. If fixed were 200 long, 32766 - 200 - 18
        // gives 32548 times "x" and a line of exactly 32766; an excess of 1 makes it 32767.
        const std::string prefix = "https://a.example/";
        const std::string address =
            prefix + std::string(32766 - fixed.size() - prefix.size() + excess, 'x');
        scenario.writeFile(workspaceFile, address);
        ASSERT_EQ(scenario.run(programs().ordinary), 0u);
        if (excess == 0) {
            EXPECT_EQ(openedAddress(scenario), address);
        } else {
            // The start is given up as a whole: no shortened address reaches the browser, and the
            // URL opener is not used in its place.
            EXPECT_TRUE(scenario.programsThatRan().empty());
        }
    }
}

// One stack frame per missing level would overflow the stack long before the path ends. The
// levels lie below a file, so every one of them is missing and none can be made.
TEST(Hardening, AVeryDeepAppdataDoesNotCrashTheLauncher) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    scenario.writeFile(L"roaming-file", "");
    std::wstring deep = L"\\\\?\\" + scenario.path(L"roaming-file");
    // Each level adds two characters, 30,000 in all, which leaves room for the root below the
    // 32,767 that an environment variable can hold.
    for (int level = 0; level < 15000; ++level) deep += L"\\a";
    scenario.environment()[L"APPDATA"] = deep;
    scenario.answer("dorun\r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_EQ(openedAddress(scenario), ordinaryAddressFor("dorun"));
}

// A workspace file larger than memory is a read that failed: the user is asked instead.
TEST(Hardening, AWorkspaceFileLargerThanMemoryCountsAsUnreadable) {
    Scenario scenario;
    scenario.installProgram(chromeForUser);
    scenario.writeFile(workspaceFile, "");
    // Sparse: 1 TiB of nothing that takes no room on disk.
    HANDLE file = CreateFileW(scenario.path(workspaceFile).c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    // The result is not checked; whether the file could be made this large is decided by grown
    // below. The byte count has to be passed because no OVERLAPPED is given.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER size{};
    size.QuadPart = 1LL << 40;
    // SetEndOfFile cuts or extends at the current file position, so the position has to be moved
    // to 1 << 40 first; && keeps that order and stops if the move fails.
    const bool grown = SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // Closed before the assertion, which would leave the function and leak the handle. It was
    // opened without sharing, so while it is open the launcher could not open the file at all and
    // the test would pass for the wrong reason.
    CloseHandle(file);
    ASSERT_TRUE(grown);
    scenario.answer("dorun\r\n");
    ASSERT_EQ(scenario.run(programs().ordinary), 0u);
    EXPECT_TRUE(scenario.record(L"powershell.exe"));
    EXPECT_EQ(openedAddress(scenario), ordinaryAddressFor("dorun"));
}

}  // namespace
}  // namespace vimo::e2e

int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest takes its own flags out of argv and lowers argc, so only the remaining
    // arguments reach the harness. This has to happen before RUN_ALL_TESTS.
    for (int i = 1; i < argc; ++i) vimo::e2e::takeProgramArgument(argv[i]);
    return RUN_ALL_TESTS();
}
