// Many launchers at once on one workspace file, in rounds: every launcher must exit 0 and open
// exactly one browser on the right address, and afterwards the workspace file must hold one
// complete address that one of them wrote, never a mix of two or a cut one.
//
//   vimo_load_tests --ordinary=EXE --tenant=EXE --standin=DIALOG.exe --standin-gui=EXE
//                   [--rounds=N] [--launchers=M] [--rounds-saved=N] [--rounds-first-start=N]
//                   [--rounds-tenant=N] [--control=EXE --rounds-control=N]
//                   [--wine-repeats=N] [gtest options]
//
// --rounds sets the rounds of every setup; the others set one setup's (0 leaves it out).
// --wine-repeats lets a setup run up to N rounds again whose only fault is a start that Wine
// itself lost (see lostByWine); every such start is printed with the figures. Without it,
// such a start fails the round like any other.
// --control runs a program that only starts the browser stand-in (bare_starter.cpp) in the
// tenant setup's place, as a yardstick for lost starts that are not the launcher's.
// The launchers are test builds that trace each start (VIMO_START_TRACE), and the stand-ins
// add to the same trace, so that a start that opened no browser can be told apart: did the
// launcher call CreateProcessW for the browser, what did it return, did the stand-in start?
//
// Each launcher gets records of its own (VIMO_STANDIN_RECORDS, which it passes on to what it
// starts), so what every single launcher did can be told apart. On a first start every
// dialog waits until all of them are waiting, then all answer at once, so that the launchers
// save their answers at the same moment. Prints figures per setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "launch_group.h"
#include "ordinary/launcher/build_settings.h"
#include "tenant/launcher/build_settings.h"

namespace vimo::load {
namespace {

using e2e::narrow;
using e2e::Scenario;

enum class Setup { savedAddress, firstStart, tenant, control };

struct Options {
    int rounds = 2;
    int launchers = 32;
    int wineRepeats = 0;            // rounds a setup may run again after a start Wine lost
    std::map<Setup, int> roundsOf;  // a setup's own count, where given
    std::wstring control;           // the control program, if any
};
Options& options() {
    static Options values;
    return values;
}

constexpr const wchar_t* workspaceFile = L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace";

std::string ordinaryAddressFor(const std::string& slug) {
    return "https://" + slug + "." + std::string(e2e_ordinary::baseDomain);
}

const std::string& savedAddress() {
    static const std::string address = ordinaryAddressFor("saved");
    return address;
}

// Answers of different lengths, so that a short address written over the start of a longer
// one leaves a tail that shows.
std::string slugFor(int launcher) {
    return "l" + std::to_string(launcher) + "-" +
           std::string(static_cast<std::size_t>((launcher * 13) % 50), 'w') + "z";
}

std::wstring recordsOf(int launcher) { return L"records\\" + std::to_wstring(launcher); }
std::wstring traceOf(int launcher) { return recordsOf(launcher) + L"\\start.trace"; }

// What one launcher left behind.
struct Outcome {
    DWORD exitStatus = 0;
    std::set<std::string> programsThatRan;
    std::optional<std::string> openedAddress;
    bool asked = false;
    std::set<std::string> leftovers;  // every file in its records, when no browser recorded
    std::string trace;                // its start trace, with the lines of its stand-ins
};

std::set<std::string> recordNames(const Scenario& scenario, int launcher) {
    std::set<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE search =
        FindFirstFileW(scenario.path(recordsOf(launcher) + L"\\*.record").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = narrow(entry.cFileName);
        names.insert(name.substr(0, name.size() - 7));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
}

std::set<std::string> filesIn(const Scenario& scenario, int launcher) {
    std::set<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(scenario.path(recordsOf(launcher) + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        names.insert(narrow(entry.cFileName));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
}

Outcome outcomeOf(const Scenario& scenario, int launcher, DWORD exitStatus) {
    Outcome outcome;
    outcome.exitStatus = exitStatus;
    outcome.programsThatRan = recordNames(scenario, launcher);
    outcome.asked = outcome.programsThatRan.contains("powershell.exe");
    outcome.trace = scenario.readFile(traceOf(launcher)).value_or("");
    const auto content = scenario.readFile(recordsOf(launcher) + L"\\chrome.exe.record");
    if (!content) {
        outcome.leftovers = filesIn(scenario, launcher);
        return outcome;
    }
    const auto record = test::parseRecord(*content);
    if (record.arguments.size() > 1 && record.arguments[1].starts_with("--app=")) {
        outcome.openedAddress = record.arguments[1].substr(6);
    }
    return outcome;
}

std::vector<Environment> environmentsFor(Setup setup, Scenario& scenario,
                                         const std::wstring& release) {
    std::vector<Environment> environments;
    for (int i = 0; i < options().launchers; ++i) {
        scenario.makeDirectory(recordsOf(i));
        Environment environment = scenario.environment();
        environment[L"VIMO_STANDIN_RECORDS"] = scenario.path(recordsOf(i));
        environment[L"VIMO_START_TRACE"] = scenario.path(traceOf(i));
        if (setup == Setup::firstStart) {
            const std::wstring answer = L"answers\\" + std::to_wstring(i) + L".txt";
            scenario.writeFile(answer, slugFor(i) + "\r\n");
            environment[L"VIMO_STANDIN_STDOUT_FILE"] = scenario.path(answer);
            environment[L"VIMO_LOAD_RELEASE"] = release;
        }
        environments.push_back(std::move(environment));
    }
    return environments;
}

struct Figures {
    int rounds = 0, starts = 0, exitsZero = 0, oneBrowser = 0, rightAddress = 0;
    int dialogs = 0, fewestDialogs = 1 << 30, mostDialogs = 0;
    int fileComplete = 0, fileMixed = 0, fileCut = 0, fileMissing = 0;
    int releasedTogether = 0, abnormalExits = 0, lateRecords = 0, repeatedRounds = 0;
    int browserCalls = 0, browserCreated = 0, browserStandins = 0;
    std::vector<std::string> lostStarts;  // who, and the cause the trace shows
    std::vector<std::string> lostByWine;  // who, and the trace line, in rounds run again
    unsigned long processes = 0, processesExpected = 0;
    double seconds = 0;
};

// "complete", "cut", "mixed" or "missing".
std::string classifyFile(const std::optional<std::string>& content,
                         const std::set<std::string>& complete) {
    if (!content || content->empty()) return "missing";
    if (complete.contains(*content)) return "complete";
    for (const auto& address : complete) {
        if (address.starts_with(*content)) return "cut";
    }
    return "mixed";
}

void countFile(const std::string& state, Figures& figures) {
    if (state == "complete") ++figures.fileComplete;
    if (state == "cut") ++figures.fileCut;
    if (state == "mixed") ++figures.fileMixed;
    if (state == "missing") ++figures.fileMissing;
}

// The addresses a launcher may rightly open, and that the file may rightly hold.
std::set<std::string> rightAddresses(Setup setup, const std::vector<Outcome>& outcomes) {
    if (setup == Setup::savedAddress) return {savedAddress()};
    if (setup == Setup::tenant) return {std::string(e2e_tenant::defaultURL)};
    if (setup == Setup::control) return {"control"};
    std::set<std::string> answered;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].asked) answered.insert(ordinaryAddressFor(slugFor(static_cast<int>(i))));
    }
    return answered;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines of a trace that hold `part`, joined by " | ".
// The lines of a trace, without their line ends.
std::vector<std::string> linesOf(const std::string& trace) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string::npos) end = trace.size();
        lines.push_back(trace.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string linesWith(const std::string& trace, const std::string& part) {
    std::string lines;
    for (const auto& line : linesOf(trace)) {
        if (holds(line, part)) lines += (lines.empty() ? "" : " | ") + line;
    }
    return lines;
}

std::string oneLine(std::string trace) {
    std::replace(trace.begin(), trace.end(), '\n', '|');
    return trace;
}

// What the trace of a start that left no browser record says became of the browser.
std::string causeOfLostStart(const std::string& trace) {
    if (trace.empty()) return "no trace at all: the launcher never reached its first line";
    if (holds(trace, "launcher ends quietly") || holds(trace, "caught an exception")) {
        return "the launcher gave up: " + oneLine(trace);
    }
    const std::string call = linesWith(trace, "chrome.exe returned");
    if (call.empty()) {
        return "the launcher never called CreateProcessW for the browser: " + oneLine(trace);
    }
    if (holds(call, "returned 0")) return "CreateProcessW failed: " + call;
    if (!holds(trace, "stand-in chrome.exe started")) {
        return "CreateProcessW succeeded, but the stand-in never started: " + call;
    }
    if (!holds(trace, "stand-in chrome.exe recorded")) {
        return "the stand-in started but wrote no record: " +
               linesWith(trace, "stand-in chrome.exe");
    }
    return "the stand-in says it recorded, yet no record is there: " + oneLine(trace);
}

// The child process id at the end of a trace line "... returned 1, child pid N", or "".
std::string childPid(const std::string& line) {
    const std::string mark = " returned 1, child pid ";
    const std::size_t at = line.find(mark);
    return at == std::string::npos ? "" : line.substr(at + mark.size());
}

// A start that Wine itself lost under load, as the trace tells it, or nothing:
// - a CreateProcessW that failed with ERROR_INTERNAL_ERROR (1359): Wine's answer when the new
//   process did not come up, which no argument, handle or setting of the caller's gives;
// - a CreateProcessW that succeeded whose child, a stand-in, never wrote its first line.
// The control program, which does nothing but call CreateProcessW, loses starts to Wine in
// both ways under the same load (tools/load-test --control).
std::optional<std::string> lostByWine(const std::string& trace) {
    for (const auto& line : linesOf(trace)) {
        if (!holds(line, " CreateProcessW ")) continue;
        if (holds(line, " returned 0, error 1359")) return line;
        const std::string child = childPid(line);
        if (!child.empty() && !holds(trace, "pid=" + child + " stand-in ")) {
            return line + ", and the child never reached its first line";
        }
    }
    return std::nullopt;
}

void countTrace(const std::string& trace, Figures& figures) {
    figures.browserCalls += holds(trace, "chrome.exe returned");
    figures.browserCreated += holds(trace, "chrome.exe returned 1");
    figures.browserStandins += holds(trace, "stand-in chrome.exe started");
}

void checkLauncher(Setup setup, int round, int i, const Outcome& outcome,
                   const std::set<std::string>& right, Figures& figures) {
    const std::string who = "round " + std::to_string(round) + ", launcher " + std::to_string(i);
    ++figures.starts;
    figures.exitsZero += outcome.exitStatus == 0;
    EXPECT_EQ(outcome.exitStatus, 0u) << who;
    countTrace(outcome.trace, figures);
    if (!outcome.openedAddress) {
        const std::string cause = causeOfLostStart(outcome.trace);
        figures.lostStarts.push_back(who + " (exit " + std::to_string(outcome.exitStatus) +
                                     "): " + cause);
        ADD_FAILURE() << who << " left no browser record; " << cause;
    }

    std::set<std::string> expectedPrograms{"chrome.exe"};
    if (outcome.asked && setup == Setup::firstStart) expectedPrograms.insert("powershell.exe");
    const bool oneBrowser = outcome.programsThatRan == expectedPrograms;
    figures.oneBrowser += oneBrowser;
    EXPECT_TRUE(oneBrowser) << who << " started " << testing::PrintToString(outcome.programsThatRan)
                            << "; its records folder holds "
                            << testing::PrintToString(outcome.leftovers);

    // One that asked opens its own answer; the others what someone saved before them.
    const std::string own = ordinaryAddressFor(slugFor(i));
    const bool opensRightAddress =
        outcome.openedAddress &&
        (outcome.asked ? *outcome.openedAddress == own : right.contains(*outcome.openedAddress));
    figures.rightAddress += opensRightAddress;
    EXPECT_TRUE(opensRightAddress)
        << who << " opened " << testing::PrintToString(outcome.openedAddress.value_or("nothing"));
}

int dialogsWaiting(const Scenario& scenario) {
    int waiting = 0;
    for (int i = 0; i < options().launchers; ++i) {
        const auto record = scenario.path(recordsOf(i) + L"\\powershell.exe.record");
        waiting += GetFileAttributesW(record.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    return waiting;
}

// Lets the dialogs answer once every launcher's dialog waits, or after two minutes. True
// when all were waiting.
bool releaseDialogsTogether(const Scenario& scenario, HANDLE release) {
    bool all = false;
    for (int waited = 0; !all && waited < 120000; waited += 10) {
        all = dialogsWaiting(scenario) == options().launchers;
        if (!all) Sleep(10);
    }
    SetEvent(release);
    return all;
}

// A browser record missing although every process has ended is a fault either way; looking
// again after a while tells whether it was only late (the job counted its writer as ended
// too early) or never written at all.
void lookAgainForLateRecords(const Scenario& scenario, int round, std::vector<Outcome>& outcomes,
                             Figures& figures) {
    const auto missing = [](const Outcome& outcome) { return !outcome.openedAddress; };
    if (std::none_of(outcomes.begin(), outcomes.end(), missing)) return;
    Sleep(2000);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!missing(outcomes[i])) continue;
        const auto again = outcomeOf(scenario, static_cast<int>(i), outcomes[i].exitStatus);
        if (again.openedAddress) {
            outcomes[i] = again;
            ++figures.lateRecords;
            ADD_FAILURE() << "round " << round << ", launcher " << i
                          << ": the browser's record appeared after every process had ended";
        }
    }
}

// When Wine lost a start in this round and the setup may still run a round again, the
// losses go to the figures and the round is to be run again: true then.
bool runAgainForWine(int round, const std::vector<Outcome>& outcomes, Figures& figures) {
    std::vector<std::string> lost;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (const auto line = lostByWine(outcomes[i].trace)) {
            lost.push_back("round " + std::to_string(round) + ", launcher " + std::to_string(i) +
                           ": " + *line);
        }
    }
    if (lost.empty() || figures.repeatedRounds >= options().wineRepeats) return false;
    ++figures.repeatedRounds;
    figures.lostByWine.insert(figures.lostByWine.end(), lost.begin(), lost.end());
    return true;
}

// Runs one round and checks it; false when it is to be run again (runAgainForWine).
bool runRound(Setup setup, const std::wstring& launcher, int round, Figures& figures) {
    Scenario scenario;
    scenario.installProgram(e2e::chromeForUser);
    if (setup == Setup::savedAddress) scenario.writeFile(workspaceFile, savedAddress());
    static int serial = 0;
    const std::wstring releaseName =
        L"vimo-load-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
    if (!release) {
        ADD_FAILURE() << "no release event";
        return true;
    }
    const auto environments = environmentsFor(setup, scenario, releaseName);

    bool together = false;
    const GroupResult group = runAtOnce(launcher, environments, scenario.currentDirectory(), [&] {
        if (setup == Setup::firstStart) together = releaseDialogsTogether(scenario, release);
    });
    CloseHandle(release);
    EXPECT_TRUE(group.allEnded) << "round " << round << ": something did not end";
    figures.releasedTogether += together;

    std::vector<Outcome> outcomes;
    for (int i = 0; i < options().launchers; ++i) {
        outcomes.push_back(outcomeOf(scenario, i, group.exitStatuses[static_cast<std::size_t>(i)]));
    }
    if (group.allEnded && runAgainForWine(round, outcomes, figures)) return false;
    lookAgainForLateRecords(scenario, round, outcomes, figures);
    const auto right = rightAddresses(setup, outcomes);
    int dialogs = 0;
    for (int i = 0; i < options().launchers; ++i) {
        checkLauncher(setup, round, i, outcomes[static_cast<std::size_t>(i)], right, figures);
        dialogs += outcomes[static_cast<std::size_t>(i)].asked;
    }
    figures.dialogs += dialogs;
    // Each launcher, its browser and its dialog, if it asked.
    const auto expectedProcesses = static_cast<unsigned long>(2 * options().launchers + dialogs);
    figures.processes += group.processesStarted;
    figures.processesExpected += expectedProcesses;
    EXPECT_EQ(group.processesStarted, expectedProcesses) << "round " << round;
    figures.abnormalExits += static_cast<int>(group.abnormalExits.size());
    EXPECT_TRUE(group.abnormalExits.empty())
        << "round " << round
        << ": processes ended by a fault: " << testing::PrintToString(group.abnormalExits);
    figures.fewestDialogs = std::min(figures.fewestDialogs, dialogs);
    figures.mostDialogs = std::max(figures.mostDialogs, dialogs);

    ++figures.rounds;
    if (setup == Setup::control) return true;  // it never touches the workspace file
    const auto content = scenario.readFile(workspaceFile);
    const std::string state = classifyFile(content, right);
    countFile(state, figures);
    EXPECT_EQ(state, "complete") << "round " << round << ": the workspace file holds "
                                 << testing::PrintToString(content.value_or("nothing"));
    return true;
}

void printFigures(const char* title, const Figures& f) {
    std::printf("%s\n", title);
    std::printf("  rounds: %d, launchers at once: %d, starts: %d\n", f.rounds, options().launchers,
                f.starts);
    std::printf("  exits 0:                 %d/%d\n", f.exitsZero, f.starts);
    std::printf("  exactly one browser:     %d/%d (records late: %d)\n", f.oneBrowser, f.starts,
                f.lateRecords);
    std::printf("  right address opened:    %d/%d\n", f.rightAddress, f.starts);
    std::printf("  browser CreateProcessW:  called %d, succeeded %d, stand-in started %d\n",
                f.browserCalls, f.browserCreated, f.browserStandins);
    std::printf("  no browser record:       %zu\n", f.lostStarts.size());
    for (const auto& lost : f.lostStarts) std::printf("    %s\n", lost.c_str());
    std::printf(
        "  dialogs shown:           %d (per round %d to %d; all answering at once in "
        "%d rounds)\n",
        f.dialogs, f.rounds ? f.fewestDialogs : 0, f.mostDialogs, f.releasedTogether);
    std::printf("  processes started:       %lu (expected %lu; ended by a fault: %d)\n",
                f.processes, f.processesExpected, f.abnormalExits);
    std::printf("  final file complete:     %d/%d (mixed: %d, cut: %d, missing or empty: %d)\n",
                f.fileComplete, f.rounds, f.fileMixed, f.fileCut, f.fileMissing);
    std::printf("  rounds run again:        %d (starts Wine lost: %zu)\n", f.repeatedRounds,
                f.lostByWine.size());
    for (const auto& lost : f.lostByWine) std::printf("    %s\n", lost.c_str());
    std::printf("  time:                    %.1f s (%.1f s a round)\n", f.seconds,
                f.rounds ? f.seconds / f.rounds : 0.0);
    std::fflush(stdout);
}

void runSetup(Setup setup, const std::wstring& launcher, const char* title) {
    const auto own = options().roundsOf.find(setup);
    const int rounds = own != options().roundsOf.end() ? own->second : options().rounds;
    if (rounds == 0) GTEST_SKIP() << "no rounds asked for";
    Figures figures;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= rounds;) {
        if (runRound(setup, launcher, round, figures)) ++round;
    }
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printFigures(title, figures);
}

// Only what Wine alone causes may have a round run again; whatever the launcher could have
// caused must stay a fault.
TEST(LostByWine, TellsWinesLossesFromTheLaunchers) {
    const std::string browser = "pid=5 CreateProcessW C:\\chrome.exe returned ";
    const struct {
        std::string trace;
        bool lost;
    } cases[] = {
        {browser + "0, error 1359\n", true},
        {browser + "1, child pid 7\n", true},
        {browser + "1, child pid 7\npid=7 stand-in chrome.exe started\n", false},
        {browser + "1, child pid 7\npid=77 stand-in chrome.exe started\n", true},
        {browser + "0, error 2\n", false},
        {browser + "0, error 87\n", false},
        {"pid=5 CreateProcessW C:\\powershell.exe returned 1, child pid 9\n"
         "pid=9 stand-in powershell.exe started\n" +
             browser + "1, child pid 8\n",
         true},
        {"pid=5 launcher ends quietly on a library fault\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lostByWine(c.trace).has_value(), c.lost) << c.trace;
    }
}

TEST(ConcurrentStarts, OrdinaryBuildWithASavedAddress) {
    runSetup(Setup::savedAddress, e2e::programs().ordinary, "ordinary build, saved address");
}

TEST(ConcurrentStarts, OrdinaryFirstStartsEachAnsweringTheirOwnSlug) {
    runSetup(Setup::firstStart, e2e::programs().ordinary,
             "ordinary build, first start, each dialog answers its own slug");
}

TEST(ConcurrentStarts, TenantBuildWithoutAFile) {
    runSetup(Setup::tenant, e2e::programs().tenant, "tenant build, no workspace file");
}

// Registered only when a control program is given (see wmain).
class ControlStarts : public testing::Test {
public:
    void TestBody() override {
        runSetup(Setup::control, options().control,
                 "control: a bare CreateProcessW of the browser");
    }
};

}  // namespace
}  // namespace vimo::load

int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto& options = vimo::load::options();
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (vimo::e2e::takeProgramArgument(argument)) continue;
        const std::wstring key = argument.substr(0, argument.find(L'='));
        const std::wstring value = argument.substr(argument.find(L'=') + 1);
        if (key == L"--rounds") options.rounds = std::max(1, _wtoi(value.c_str()));
        if (key == L"--launchers") options.launchers = std::max(1, _wtoi(value.c_str()));
        if (key == L"--wine-repeats") options.wineRepeats = std::max(0, _wtoi(value.c_str()));
        if (key == L"--control") options.control = vimo::test::windowsPathFromArgument(value);
        using vimo::load::Setup;
        for (const auto& [name, setup] : {std::pair{L"--rounds-saved", Setup::savedAddress},
                                          std::pair{L"--rounds-first-start", Setup::firstStart},
                                          std::pair{L"--rounds-tenant", Setup::tenant},
                                          std::pair{L"--rounds-control", Setup::control}}) {
            if (key == name) options.roundsOf[setup] = std::max(0, _wtoi(value.c_str()));
        }
    }
    if (!options.control.empty()) {
        testing::RegisterTest("ConcurrentStarts", "ControlProgramThatOnlyStartsTheBrowser", nullptr,
                              nullptr, __FILE__, __LINE__,
                              []() -> testing::Test* { return new vimo::load::ControlStarts; });
    }
    return RUN_ALL_TESTS();
}
