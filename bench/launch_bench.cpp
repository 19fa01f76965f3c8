// Measures, under Wine, how long after its own start the launcher has the browser started,
// against a minimal program that only starts the same browser. Runs alternate between the two
// so that drift in the machine's load hits both alike. Prints figures; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using vimo::e2e::Scenario;
using vimo::test::windowsPathFromArgument;

// Time from the starter's creation to the browser's creation, in milliseconds.
double launchDelay(const std::wstring& starter) {
    Scenario scenario;
    scenario.installProgram(vimo::e2e::chromeForUser);
    scenario.writeFile(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo\\workspace",
                       "https://dorun.vimo.example.com");
    // Read by the minimal starter only.
    scenario.environment()[L"VIMO_BENCH_BROWSER"] = scenario.path(vimo::e2e::chromeForUser);
    const DWORD status = scenario.run(starter);
    const auto record = scenario.record(L"chrome.exe");
    if (!record || record->created < scenario.lastLauncherCreated()) {
        std::fprintf(stderr, "exit status %lu, record %s, ran:", status,
                     record ? "late" : "missing");
        for (const auto& name : scenario.programsThatRan())
            std::fprintf(stderr, " %ls", name.c_str());
        std::fprintf(stderr, "\n");
        return -1;
    }
    return static_cast<double>(record->created - scenario.lastLauncherCreated()) / 10000.0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: launch_bench LAUNCHER MINIMAL GUI-STANDIN [RUNS]\n");
        return 2;
    }
    const std::wstring launcher = windowsPathFromArgument(argv[1]);
    const std::wstring minimal = windowsPathFromArgument(argv[2]);
    vimo::e2e::programs().standinGui = windowsPathFromArgument(argv[3]);
    vimo::e2e::programs().standin = vimo::e2e::programs().standinGui;
    const int runs = argc > 4 ? std::max(1, _wtoi(argv[4])) : 21;

    launchDelay(launcher);  // warm the file cache and Wine
    launchDelay(minimal);
    std::vector<double> launcherDelays, minimalDelays, ratios;
    for (int run = 0; run < runs; ++run) {
        const double fromLauncher = launchDelay(launcher);
        const double fromMinimal = launchDelay(minimal);
        if (fromLauncher < 0 || fromMinimal <= 0) {
            std::fprintf(stderr, "run %d: the browser was not started\n", run);
            return 1;
        }
        launcherDelays.push_back(fromLauncher);
        minimalDelays.push_back(fromMinimal);
        ratios.push_back(fromLauncher / fromMinimal);
    }
    std::printf("runs:                        %d (alternating)\n", runs);
    std::printf("launcher start -> browser:   median %.2f ms\n", median(launcherDelays));
    std::printf("minimal start -> browser:    median %.2f ms\n", median(minimalDelays));
    std::printf("median ratio:                %.3f (goal: at most 1.10)\n", median(ratios));
    return 0;
}
