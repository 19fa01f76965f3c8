// Measures, under Wine, the launcher's own share of a start against a minimal program that
// does only what a start cannot do without, on two roads:
// - saved workspace: from the starter's start to the browser's start;
// - first start: from the starter's start to the browser's start, less the time PowerShell
//   ran (the dialog's own time left out). The minimal program runs the same stand-in
//   PowerShell, reads its output to the end, waits for it, then starts the browser.
// Runs alternate between the launcher and the minimal program, so that drift in the
// machine's load hits both alike. Prints figures; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using vimo::e2e::Scenario;
using vimo::test::windowsPathFromArgument;

enum class Road { saved, firstStart };

void reportMissing(Scenario& scenario, DWORD status, const char* what) {
    std::fprintf(stderr, "exit status %lu, %s, ran:", status, what);
    for (const auto& name : scenario.programsThatRan()) std::fprintf(stderr, " %ls", name.c_str());
    std::fprintf(stderr, "\n");
}

// How long the process whose handle in this process the text gives ran, from its creation
// to its exit, in 100 ns units; 0 when that is not known. The handle is closed.
// Under Wine the exit time is set when the system has cleaned the process up, a little after
// a process that waits for it has seen it end: the span comes out a little too long, and the
// own shares that subtract it a little too short, for the launcher and the minimal program
// alike (which makes their ratio, if anything, a little larger than it is).
unsigned long long lifetime(const std::optional<std::string>& handleText) {
    if (!handleText || handleText->empty()) return 0;
    const auto process = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::stoull(*handleText)));
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    const auto time = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    if (!known || time(exited) < time(created)) return 0;
    return time(exited) - time(created);
}

// The starter's own share of one start, in milliseconds; negative when the start went wrong.
double ownShare(const std::wstring& starter, Road road) {
    Scenario scenario;
    scenario.installProgram(vimo::e2e::chromeForUser);
    // Read by the minimal starter only.
    scenario.environment()[L"VIMO_BENCH_BROWSER"] = scenario.path(vimo::e2e::chromeForUser);
    if (road == Road::saved) {
        scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace",
                           "https://dorun.vimo.example.com");
    } else {
        scenario.answer("dorun\r\n");
        scenario.environment()[L"VIMO_BENCH_POWERSHELL"] = scenario.path(L"bin\\powershell.exe");
        // PowerShell hands this process a handle of itself, to learn how long it ran.
        scenario.environment()[L"VIMO_STANDIN_HOLDER"] = std::to_wstring(GetCurrentProcessId());
        scenario.environment()[L"VIMO_STANDIN_HELD"] = scenario.path(L"powershell-handle");
    }
    const DWORD status = scenario.run(starter);
    const unsigned long long started = scenario.lastLauncherCreated();
    const auto browser = scenario.record(L"chrome.exe");
    if (!browser || browser->created < started) {
        reportMissing(scenario, status, browser ? "browser started too early" : "no browser");
        return -1;
    }
    if (road == Road::saved) return static_cast<double>(browser->created - started) / 10000.0;

    const auto powershell = scenario.record(L"powershell.exe");
    const unsigned long long ran = lifetime(scenario.readFile(L"powershell-handle"));
    if (!powershell || powershell->created < started || ran == 0 ||
        browser->created < powershell->created) {
        reportMissing(scenario, status, "no PowerShell run before the browser");
        return -1;
    }
    // From the start to the browser, less the time PowerShell ran.
    const unsigned long long total = browser->created - started;
    return total > ran ? static_cast<double>(total - ran) / 10000.0 : 0.0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The mean of the middle half: steadier than the median, and deaf to the outliers that a
// busy machine adds.
double interquartileMean(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t quarter = values.size() / 4;
    double sum = 0;
    for (std::size_t i = quarter; i < values.size() - quarter; ++i) sum += values[i];
    return sum / static_cast<double>(values.size() - 2 * quarter);
}

bool measure(const char* title, Road road, const std::wstring& launcher,
             const std::wstring& minimal, int runs, double goal) {
    ownShare(launcher, road);  // warm the file cache and Wine
    ownShare(minimal, road);
    std::vector<double> fromLauncher, fromMinimal, ratios;
    // A busy machine makes Wine fail a process start now and then: such a pair is run again,
    // up to a quarter of the runs.
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        const double launcherShare = ownShare(launcher, road);
        const double minimalShare = ownShare(minimal, road);
        if (launcherShare < 0 || minimalShare <= 0) {
            std::fprintf(stderr, "%s, run %d: the start went wrong\n", title, run);
            if (++failures > runs / 4) return false;
            --run;
            continue;
        }
        fromLauncher.push_back(launcherShare);
        fromMinimal.push_back(minimalShare);
        ratios.push_back(launcherShare / minimalShare);
    }
    std::printf("%s (%d alternating runs, %d run again):\n", title, runs, failures);
    std::printf("  launcher's own share:  median %6.2f ms, interquartile mean %6.2f ms\n",
                median(fromLauncher), interquartileMean(fromLauncher));
    std::printf("  minimal program's:     median %6.2f ms, interquartile mean %6.2f ms\n",
                median(fromMinimal), interquartileMean(fromMinimal));
    std::printf(
        "  ratio:                 %.3f of the interquartile means, %.3f median of the "
        "runs' ratios (goal: at most %.2f)\n",
        interquartileMean(fromLauncher) / interquartileMean(fromMinimal), median(ratios), goal);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: launch_bench LAUNCHER MINIMAL GUI-STANDIN STANDIN [RUNS]\n");
        return 2;
    }
    const std::wstring launcher = windowsPathFromArgument(argv[1]);
    const std::wstring minimal = windowsPathFromArgument(argv[2]);
    vimo::e2e::programs().standinGui = windowsPathFromArgument(argv[3]);
    vimo::e2e::programs().standin = windowsPathFromArgument(argv[4]);
    const int runs = argc > 5 ? std::max(1, _wtoi(argv[5])) : 61;

    const bool measured =
        measure("Saved workspace: start to browser", Road::saved, launcher, minimal, runs, 1.10) &&
        measure("First start: start to browser, less PowerShell's run", Road::firstStart, launcher,
                minimal, runs, 1.05);
    return measured ? 0 : 1;
}
