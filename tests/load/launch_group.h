// Starts many launchers at the same moment, each with an environment block of its own, and
// waits until they and everything they started have ended.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vimo::load {

using Environment = std::map<std::wstring, std::wstring>;

struct GroupResult {
    std::vector<DWORD> exitStatuses;     // one a launcher, in the order given; ~0u: not started
    bool allEnded = true;                // false when something had to be ended by force
    unsigned long processesStarted = 0;  // the launchers and everything they started
    std::vector<DWORD> abnormalExits;    // ids of processes in the job that ended by a fault
};

// Every launcher is created suspended, so that all are in place before the first runs; then
// all are let go at once. `whileRunning` is called once all run, before the waiting starts.
GroupResult runAtOnce(
    const std::wstring& launcher, const std::vector<Environment>& environments,
    const std::wstring& currentDirectory, const std::function<void()>& whileRunning = [] {});

}  // namespace vimo::load
