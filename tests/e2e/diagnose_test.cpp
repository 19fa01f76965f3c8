// The admins' diagnostic end to end: what its report says on a machine set up like a user's,
// that it starts nothing but Notepad on its report, and that it changes nothing else.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>

#include "harness.h"

namespace vimo::e2e {
namespace {

// Both paths are relative to the scenario's root. The blank in the user's folder name makes the
// tests cover paths that hold blanks.
const wchar_t* const workspaceFile = L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace";
const wchar_t* const reportFile = L"Temp\\VimoDiagnose.txt";

// Every file and folder below `folder`, with each file's content; the stand-ins' records and
// the driver's canary are the test bed's, not the diagnostic's.
void snapshot(const Scenario& scenario, const std::wstring& relative,
              std::map<std::wstring, std::string>& entries) {
    WIN32_FIND_DATAW entry;
    // At the root the prefix is empty, so the search pattern is "*" and the keys carry no leading
    // backslash.
    const std::wstring prefix = relative.empty() ? L"" : relative + L"\\";
    HANDLE search = FindFirstFileW(scenario.path(prefix + L"*").c_str(), &entry);
    // A folder that cannot be listed adds no entries, but its own "<folder>" entry, made by the
    // caller, stays in the map.
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = entry.cFileName;
        // "." and ".." would make the recursion endless. The names "records" and "canary" are
        // skipped at the root alone; deeper down they are compared like any other entry.
        if (name == L"." || name == L".." || (relative.empty() && name == L"records") ||
            (relative.empty() && name == L"canary")) {
            continue;
        }
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Gives a folder an entry of its own, so that an empty folder that was made or removed
            // shows up in the comparison.
            entries[prefix + name] = "<folder>";
            snapshot(scenario, prefix + name, entries);
        } else {
            // A file that cannot be read keeps its entry, so its appearing or vanishing is still
            // noticed.
            entries[prefix + name] = scenario.readFile(prefix + name).value_or("<unreadable>");
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

std::map<std::wstring, std::string> snapshot(const Scenario& scenario) {
    std::map<std::wstring, std::string> entries;
    snapshot(scenario, L"", entries);
    return entries;
}

// A scenario with a temporary folder and a stand-in Notepad on the PATH.
struct DiagnoseScenario : Scenario {
    // TEMP becomes an absolute path inside the scenario's root, where `reportFile` expects the
    // report. A test that needs another TEMP overrides it after construction.
    DiagnoseScenario() {
        makeDirectory(L"Temp");
        environment()[L"TEMP"] = path(L"Temp");
        installProgram(L"bin\\notepad.exe");
    }

    // Runs the diagnostic; checks that it wrote its report, opened it in Notepad and changed
    // nothing else, and gives the report.
    std::string diagnose(const std::wstring& program = programs().diagnose) {
        // Taken at the moment of the call, so a test has to finish its set-up before calling
        // diagnose(), or its own changes would count as the diagnostic's.
        auto before = snapshot(*this);
        EXPECT_EQ(run(program), 0u);
        const auto report = readFile(reportFile);
        EXPECT_TRUE(report);
        auto after = snapshot(*this);
        // The report is the one difference allowed. Comparing whole maps then catches files that
        // were added, removed or rewritten.
        after.erase(reportFile);
        EXPECT_EQ(after, before) << "the diagnostic changed what it found";
        // Demands exactly one start, so a browser, a PowerShell or a second Notepad would fail
        // here.
        EXPECT_EQ(programsThatRan(), std::vector<std::wstring>{L"notepad.exe"});
        if (const auto notepad = record(L"notepad.exe")) {
            // The first argument is the bare name "notepad", without folder or extension; the
            // second is the report's full path, unsplit even if it holds blanks.
            EXPECT_EQ(notepad->arguments,
                      (std::vector<std::string>{"notepad", narrow(path(reportFile))}));
        }
        // The checks above do not stop the test, so a missing report comes back as empty text and
        // the caller's searches fail on it.
        return report.value_or("");
    }
};

// One machine set-up and the lines expected for it. An absent `workspace` means no file at all,
// whereas an empty string would mean a file of no bytes.
struct ReportCase {
    const char* name;
    std::vector<const wchar_t*> installed;  // stand-ins put in place
    bool powershell;                        // bin\powershell.exe left in place
    std::optional<std::string> workspace;   // the workspace file's bytes; nullopt: no file
    std::vector<std::string> lines;         // lines the report must hold; $ROOT is the scratch
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of a dump of its bytes.
void PrintTo(const ReportCase& row, std::ostream* out) { *out << row.name; }

class ReportRows : public testing::TestWithParam<ReportCase> {};

// The changes-nothing half of the test happens inside diagnose(); the body checks the wording of
// the report.
TEST_P(ReportRows, SaysWhatTheLauncherWouldDoAndChangesNothing) {
    DiagnoseScenario scenario;
    for (const auto* program : GetParam().installed) scenario.installProgram(program);
    // The scenario starts out with this file, and the assertion makes sure it was really there to
    // be removed. Otherwise a "not found" line could pass for the wrong reason.
    if (!GetParam().powershell) {
        ASSERT_TRUE(DeleteFileW(scenario.path(L"bin\\powershell.exe").c_str()));
    }
    if (GetParam().workspace) scenario.writeFile(workspaceFile, *GetParam().workspace);

    const std::string report = scenario.diagnose();

    // The part every report has: the data folder's paths, with no profile folder made.
    const std::string data = narrow(scenario.dataDirectory());
    // The line breaks on both sides tie the match to a whole line, so a longer line holding the
    // same words does not pass.
    EXPECT_NE(report.find("\r\n  Profile folder: \"" + data +
                          "\\profile\", missing (the launcher makes it when it starts)\r\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\r\n  Path: \"" + data + "\\workspace\"\r\n"), std::string::npos)
        << report;
    // Takes a copy of the line, because the parameters are constant and the placeholder is
    // replaced in place.
    for (std::string line : GetParam().lines) {
        for (std::size_t at; (at = line.find("$ROOT")) != std::string::npos;) {
            // 5 is the length of "$ROOT". The search starts over after each replacement, so a line
            // may hold the placeholder more than once.
            line.replace(at, 5, narrow(scenario.root()));
        }
        // Tests that the line is present, not where or how often. The Address line listed twice in
        // the first row is therefore satisfied by a single occurrence.
        EXPECT_NE(report.find("\r\n" + line + "\r\n"), std::string::npos)
            << "no line " << line << " in:\n"
            << report;
    }
}

// In the first row the file has 34 bytes: two blanks, the 30 characters of the address, CR and LF.
// Size counts them all, while Address shows the trimmed text. That row also installs two browsers,
// so it checks that Chrome is chosen over Edge. The UTF-16 row passes the length 8 explicitly,
// because a string made from the bare literal would end at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReportRows,
    testing::Values(
        ReportCase{"ABrowserAndASavedWorkspace",
                   {chromeX86, edgeForUser},
                   true,
                   "  https://dorun.vimo.example.com\r\n",
                   {"  Size: 34 bytes", "  Address: \"https://dorun.vimo.example.com\"",
                    "  Looked at: \"$ROOT\\Users\\Ann Lee\\AppData\\Local\\Google\\Chrome\\"
                    "Application\\chrome.exe\", missing",
                    "  Looked at: \"$ROOT\\Program Files (x86)\\Google\\Chrome\\Application\\"
                    "chrome.exe\", a file",
                    "  Would start: \"$ROOT\\Program Files (x86)\\Google\\Chrome\\Application\\"
                    "chrome.exe\"",
                    "  Opens: the address in the workspace file",
                    "  Address: \"https://dorun.vimo.example.com\"",
                    "  With: \"$ROOT\\Program Files (x86)\\Google\\Chrome\\Application\\"
                    "chrome.exe\""}},
        ReportCase{"NoBrowserGoesToTheUrlOpener",
                   {},
                   true,
                   "https://dorun.vimo.example.com",
                   {"  Looked at: \"$ROOT\\Program Files\\BraveSoftware\\Brave-Browser\\"
                    "Application\\brave.exe\", missing",
                    "  Would start: no browser: the address goes to the URL opener (rundll32 "
                    "url.dll,FileProtocolHandler)",
                    "  With: the URL opener"}},
        ReportCase{"NoWorkspaceFileAndPowerShellAsks",
                   {edgeForUser},
                   true,
                   std::nullopt,
                   {"  Holds: nothing: there is no such file",
                    "  powershell: found: \"$ROOT\\bin\\powershell.exe\"",
                    "  Opens: ask through PowerShell, save the answer's address; with no answer, "
                    "its built-in address"}},
        ReportCase{"NoWorkspaceFileAndNoPowerShellOpensTheDefault",
                   {},
                   false,
                   std::nullopt,
                   {"  powershell: not found by the launcher's program search (PATH, PATHEXT)",
                    "  Opens: its built-in address (nothing saved, PowerShell not found)"}},
        // The launcher never runs a powershell.exe of its current folder.
        ReportCase{"PowerShellInTheCurrentFolderIsNotFound",
                   {L"cwd\\powershell.exe"},
                   false,
                   std::nullopt,
                   {"  powershell: not found by the launcher's program search (PATH, PATHEXT)",
                    "  Opens: its built-in address (nothing saved, PowerShell not found)"}},
        ReportCase{"BlankWorkspaceFile",
                   {},
                   false,
                   " \r\n",
                   {"  Holds: no address: the file is empty or blank",
                    "  Opens: its built-in address (nothing saved, PowerShell not found)"}},
        ReportCase{"ByteOrderMarkIsNamed",
                   {},
                   true,
                   "\xEF\xBB\xBFhttps://dorun.vimo.example.com",
                   {"  Problem: it starts with a byte-order mark, which is taken as part of the "
                    "address: save it as plain ASCII",
                    "  Opens: the address in the workspace file"}},
        ReportCase{"Utf16IsNamed",
                   {},
                   true,
                   std::string("h\0t\0t\0p\0", 8),
                   {"  Problem: it holds NUL bytes (saved as UTF-16, \"Unicode\"?): save it as "
                    "plain ASCII"}},
        ReportCase{"NoWebAddressIsNamed",
                   {},
                   true,
                   "C:\\Windows\\notepad.exe",
                   {"  Problem: not an http or https address",
                    "  Problem: the URL opener opens only http and https addresses: nothing "
                    "opens"}}),
    [](const testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

// The one setting it holds, shown with its control characters escaped; what a tenant launcher
// opens whatever the workspace file holds; and never the ordinary launcher's built-in address,
// which it does not hold.
TEST(Diagnostic, NamesTheSharedSettingsAndBothKindsOfLauncher) {
    DiagnoseScenario scenario;
    // An address outside the base domain, so that the tenant launcher's address and the ordinary
    // launcher's cannot be mistaken for each other.
    scenario.writeFile(workspaceFile, "https://other.example");
    const std::string report = scenario.diagnose();
    // The doubled backslashes stand for the visible characters \x0D\x0A, which is how the report
    // shows a CR LF in the setting. The quotes, the dollar sign and the non-ASCII characters are
    // expected unescaped.
    const std::string domain =
        "it's \"q\" $env:PATH `n \xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9Cy\xE2\x80\x9D "
        "\xC3\xA9\\x0D\\x0A.example";
    EXPECT_NE(report.find("\r\n  Base domain: \"" + domain + "\"\r\n"), std::string::npos)
        << report;
    // "<slug>" is literal text in the report. The saved address does not appear in this section,
    // although the workspace file holds one.
    EXPECT_NE(report.find("\r\nWhat a tenant launcher, Vimo-<slug>.exe, would do\r\n"
                          "  Opens: its own address at every start, and saves it in the "
                          "workspace file\r\n"
                          "  Address: \"https://<slug>." +
                          domain + "\"\r\n  With: the URL opener\r\n"),
              std::string::npos)
        << report;
    // The same report, for the same file, has the ordinary launcher open the saved address.
    EXPECT_NE(report.find("\r\nWhat the ordinary launcher, Vimo.exe, would do\r\n"
                          "  Opens: the address in the workspace file\r\n"
                          "  Address: \"https://other.example\"\r\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("start.vimo.test"), std::string::npos) << report;
    // The head: when, and on which Windows (the version Wine is set to claim, here).
    EXPECT_TRUE(std::regex_search(
        report,
        std::regex("^Vimo diagnostic report\r\n"
                   "  Written: 2[0-9]{3}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                   "UTC \\(local time [-0-9]{10} [:0-9]{8}\\)\r\n"
                   "  Windows version: [0-9]+\\.[0-9]+\\.[0-9]+\r\n")))
        << report;
}

// The two cases sit in blocks of their own, so the first scenario is destroyed before the second
// is set up.
TEST(Diagnostic, TellsAFolderAndAFileItCannotReadFromAMissingFile) {
    {
        DiagnoseScenario scenario;
        // Puts a folder where the workspace file belongs. The profile folder made next exists
        // beforehand, so it is reported as a folder and not as missing.
        scenario.makeDirectory(workspaceFile);
        scenario.makeDirectory(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\profile");
        const std::string report = scenario.diagnose();
        EXPECT_NE(report.find("\r\n  Holds: nothing: it is a folder, not a file\r\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("\\profile\", a folder\r\n"), std::string::npos) << report;
    }
    {
        DiagnoseScenario scenario;
        scenario.writeFile(workspaceFile, "https://dorun.vimo.example.com");
        // Held open with no sharing, as a program that keeps the file locked would.
        HANDLE held = CreateFileW(scenario.path(workspaceFile).c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const std::string report = scenario.diagnose();
        // The handle has to stay open until diagnose() returns. Both of its snapshots then meet
        // the file in the same locked state and record it alike.
        CloseHandle(held);
        EXPECT_NE(report.find("\r\n  Holds: unreadable: the file cannot be opened or read"),
                  std::string::npos)
            << report;
    }
}

// Unset or empty roots are named, not looked at in the current folder.
TEST(Diagnostic, NamesTheBrowserRowsItCannotLookAt) {
    DiagnoseScenario scenario;
    // One variable is removed and the other set to empty text; the report is expected to word both
    // cases the same way.
    scenario.unset(L"LOCALAPPDATA");
    scenario.environment()[L"ProgramFiles(x86)"] = L"";
    const std::string report = scenario.diagnose();
    for (const char* line :
         {"  Not looked for: Google\\Chrome\\Application\\chrome.exe: LOCALAPPDATA is unset or "
          "no absolute path",
          "  Not looked for: Microsoft\\Edge\\Application\\msedge.exe: ProgramFiles(x86) is "
          "unset or no absolute path"}) {
        EXPECT_NE(report.find("\r\n" + std::string(line) + "\r\n"), std::string::npos)
            << line << " in:\n"
            << report;
    }
    // A path that begins right at "Google" would be a relative one, meaning the missing root had
    // been joined as empty text.
    EXPECT_EQ(report.find("Looked at: \"Google"), std::string::npos) << report;
}

// Without Notepad the report is still written; without a usable TEMP nothing is, and the
// exit status says so.
TEST(Diagnostic, WritesTheReportWithoutNotepadAndFailsWithoutTemp) {
    {
        DiagnoseScenario scenario;
        ASSERT_TRUE(DeleteFileW(scenario.path(L"bin\\notepad.exe").c_str()));
        // Calls run() directly, because diagnose() insists that Notepad was started.
        EXPECT_EQ(scenario.run(programs().diagnose), 0u);
        EXPECT_TRUE(scenario.readFile(reportFile));
        EXPECT_TRUE(scenario.programsThatRan().empty());
    }
    // An empty value and a relative one. A folder named Temp does exist in the scenario, but the
    // relative path must still be refused.
    for (const wchar_t* temp : {L"", L"Temp"}) {
        DiagnoseScenario scenario;
        scenario.environment()[L"TEMP"] = temp;
        const auto before = snapshot(scenario);
        EXPECT_EQ(scenario.run(programs().diagnose), 1u) << narrow(temp);
        // Nothing is erased from the snapshot here, unlike in diagnose(): even a partly written
        // report would make the test fail.
        EXPECT_EQ(snapshot(scenario), before) << narrow(temp);
        EXPECT_TRUE(scenario.programsThatRan().empty()) << narrow(temp);
    }
}

}  // namespace
}  // namespace vimo::e2e

// InitGoogleTest must run first. It takes its own flags out of argv and lowers argc, so the loop
// passes on just the arguments left over, and they have to be taken before the tests use
// programs().
int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) vimo::e2e::takeProgramArgument(argv[i]);
    return RUN_ALL_TESTS();
}
