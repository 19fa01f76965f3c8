/*
 * Runs a batch of launchers inside one job object and reports how each of them ended. The
 * completion port is tied to the job before any process joins it, so it can collect fault messages
 * from the first process on. The launchers are then waited for one by one, and after them whatever
 * they left running in the job. The process total and the fault messages are read only after that,
 * when no more should arrive.
 */
#include "launch_group.h"

#include "harness.h"

namespace vimo::load {
namespace {

constexpr DWORD patience = 300000;  // ms; only a hung launcher ever comes near it
// Also stays in place for a launcher that outlasts its wait, because its exit code is never read.
constexpr DWORD notStarted = ~0u;

JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accountingOf(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                              sizeof(accounting), nullptr);
    return accounting;
}

// The job reports each process that ends by a fault (an exception status) to this port.
HANDLE completionPortFor(HANDLE job) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!port) return nullptr;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = job;
    association.CompletionPort = port;
    SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                            sizeof(association));
    return port;
}

std::vector<DWORD> abnormalExits(HANDLE port) {
    std::vector<DWORD> ids;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    // A timeout of 0 takes only what is already queued and never blocks; a null port gives an
    // empty list.
    while (port && GetQueuedCompletionStatus(port, &message, &key, &detail, 0)) {
        if (message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS) {
            // For this message the job passes the process id in the overlapped pointer, so it must
            // not be dereferenced.
            ids.push_back(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(detail)));
        }
    }
    return ids;
}

}  // namespace

GroupResult runAtOnce(const std::wstring& launcher, const std::vector<Environment>& environments,
                      const std::wstring& currentDirectory,
                      const std::function<void()>& whileRunning) {
    GroupResult result;
    result.exitStatuses.assign(environments.size(), notStarted);
    // Everything a launcher starts stays in this job, so the job's end is the end of all.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    HANDLE port = completionPortFor(job);
    std::vector<PROCESS_INFORMATION> started(environments.size());
    for (std::size_t i = 0; i < environments.size(); ++i) {
        std::wstring commandLine = L"\"" + launcher + L"\"";
        std::wstring block = e2e::environmentBlock(environments[i]);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (!CreateProcessW(launcher.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block.data(),
                            currentDirectory.c_str(), &startup, &started[i])) {
            // Null handles mark the slot, so the later loops skip it and index i still matches its
            // environment and exit status.
            started[i] = {};
            continue;
        }
        // Joining while still suspended puts every child the launcher later creates in the job
        // too.
        AssignProcessToJobObject(job, started[i].hProcess);
    }
    for (const auto& process : started) {
        if (process.hThread) ResumeThread(process.hThread);
    }
    whileRunning();
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (!started[i].hProcess) continue;
        // The limit holds for each wait, not the group: two hung launchers take up to 10 minutes
        // here.
        if (WaitForSingleObject(started[i].hProcess, patience) != WAIT_OBJECT_0) {
            result.allEnded = false;
        } else {
            GetExitCodeProcess(started[i].hProcess, &result.exitStatuses[i]);
        }
        CloseHandle(started[i].hThread);
        CloseHandle(started[i].hProcess);
    }
    if (!e2e::waitUntilJobIsEmpty(job, patience)) {
        result.allEnded = false;
        TerminateJobObject(job, 1);
    }
    // TotalProcesses also counts processes that have already ended.
    result.processesStarted = accountingOf(job).TotalProcesses;
    result.abnormalExits = abnormalExits(port);
    if (port) CloseHandle(port);
    CloseHandle(job);
    return result;
}

}  // namespace vimo::load
