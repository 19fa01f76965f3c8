#include "harness.h"

#include <gtest/gtest.h>

#include <memory>

#include "start_retrying.h"

namespace vimo::e2e {
namespace {

constexpr DWORD patience = 120000;  // ms; only a hung launcher ever comes near it

std::wstring systemVariable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    // The call gives 0 for a missing variable and a required size of at least 32768 for one that
    // doesn't fit; both become an empty string.
    return std::wstring(buffer, length < 32768 ? length : 0);
}

std::wstring newScratchFolder() {
    static int serial = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so the name is appended directly. The process
    // id separates concurrent test runs and the serial separates scenarios within one: process 40
    // gets vimo-e2e-40-1, then vimo-e2e-40-2.
    std::wstring folder = std::wstring(temp) + L"vimo-e2e-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Needs a backslash in the path, since without one the whole string comes back. Callers pass the
// result of path(), which contains one.
std::wstring parentOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

}  // namespace

Programs& programs() {
    static Programs paths;
    return paths;
}

bool takeProgramArgument(const std::wstring& argument) {
    // Splits at the first equals sign, so the path itself may contain more of them.
    const auto equals = argument.find(L'=');
    if (equals == std::wstring::npos) return false;
    const std::wstring key = argument.substr(0, equals);
    const std::wstring value = test::windowsPathFromArgument(argument.substr(equals + 1));
    auto& paths = programs();
    std::wstring* slot = key == L"--ordinary"      ? &paths.ordinary
                         : key == L"--tenant"      ? &paths.tenant
                         : key == L"--not-tenant"  ? &paths.notTenant
                         : key == L"--release"     ? &paths.release
                         : key == L"--diagnose"    ? &paths.diagnose
                         : key == L"--standin"     ? &paths.standin
                         : key == L"--standin-gui" ? &paths.standinGui
                                                   : nullptr;
    if (!slot) return false;
    *slot = value;
    return true;
}

std::wstring environmentBlock(const std::map<std::wstring, std::wstring>& variables) {
    std::wstring block;
    // With A=1 and B=2 the block is A=1, NUL, B=2, NUL, NUL; the empty entry marks the end.
    for (const auto& [name, value] : variables) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

bool waitUntilJobIsEmpty(HANDLE job, DWORD patience) {
    // Counts sleeps rather than clock time: a patience of 50 checks at 0, 20 and 40, then gives
    // up. A failed query also gives false, so false does not prove that a process is left.
    for (DWORD waited = 0; waited < patience; waited += 20) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                       sizeof(accounting), nullptr)) {
            return false;
        }
        if (accounting.ActiveProcesses == 0) return true;
        Sleep(20);
    }
    return false;
}

// root_ has to be set first, because path() and the helpers called below build on it.
Scenario::Scenario() : root_(newScratchFolder()) {
    currentDirectory_ = path(L"cwd");
    makeDirectory(L"cwd");
    makeDirectory(L"records");
    makeDirectory(L"bin");
    makeDirectory(L"Users\\Ann Lee\\AppData\\Roaming");
    makeDirectory(L"Users\\Ann Lee\\AppData\\Local");
    makeDirectory(L"Program Files");
    makeDirectory(L"Program Files (x86)");
    environment_ = {
        {L"APPDATA", path(L"Users\\Ann Lee\\AppData\\Roaming")},
        {L"LOCALAPPDATA", path(L"Users\\Ann Lee\\AppData\\Local")},
        {L"ProgramFiles", path(L"Program Files")},
        {L"ProgramFiles(x86)", path(L"Program Files (x86)")},
        {L"PATH", path(L"bin")},
        {L"PATHEXT", L".COM;.EXE;.BAT;.CMD"},
        {L"SystemRoot", systemVariable(L"SystemRoot")},
        {L"windir", systemVariable(L"windir")},
        {L"VIMO_STANDIN_RECORDS", path(L"records")},
    };
    installProgram(L"bin\\rundll32.exe");
    installProgram(L"bin\\powershell.exe");
}

Scenario::~Scenario() { test::removeTree(root_); }

void Scenario::installProgram(const std::wstring& relative) const {
    test::makeDirectories(parentOf(path(relative)));
    const bool console =
        relative.size() >= 14 && relative.substr(relative.size() - 14) == L"powershell.exe";
    const std::wstring& standin = console ? programs().standin : programs().standinGui;
    // FALSE lets the copy replace an existing file. A failed assertion leaves only this function;
    // the caller carries on with the failure recorded.
    ASSERT_TRUE(CopyFileW(standin.c_str(), path(relative).c_str(), FALSE)) << narrow(relative);
}

void Scenario::writeFile(const std::wstring& relative, const std::string& content) const {
    test::makeDirectories(parentOf(path(relative)));
    HANDLE file = CreateFileW(path(relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(relative);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

std::optional<std::string> Scenario::readFile(const std::wstring& relative) const {
    HANDLE file = CreateFileW(path(relative).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A file that can't be opened gives nullopt, while an empty one gives an empty string.
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string content;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        content.append(buffer, read);
    }
    CloseHandle(file);
    return content;
}

void Scenario::makeDirectory(const std::wstring& relative) const {
    test::makeDirectories(path(relative));
}

void Scenario::answer(const std::string& standardOutput, int exitStatus,
                      std::size_t standardErrorBytes) {
    // Must come before run(), which passes these variables on. They stay set for later runs of the
    // same scenario until changed.
    writeFile(L"answer.txt", standardOutput);
    environment_[L"VIMO_STANDIN_STDOUT_FILE"] = path(L"answer.txt");
    environment_[L"VIMO_STANDIN_EXIT"] = std::to_wstring(exitStatus);
    environment_[L"VIMO_STANDIN_STDERR_BYTES"] = std::to_wstring(standardErrorBytes);
}

DWORD Scenario::run(const std::wstring& launcher) {
    // An inheritable handle in the launcher that must not reach anything it starts.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE canary =
        CreateFileW(path(L"canary").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    environment_[L"VIMO_STANDIN_CANARY"] = std::to_wstring(reinterpret_cast<ULONG_PTR>(canary));

    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto buffer = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    // Limits inheritance to the canary, so other inheritable handles of the test process stay out
    // of the launcher. The list keeps a pointer to canary, which must therefore outlive the
    // process creation.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &canary, sizeof(canary),
                              nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = list;

    std::wstring commandLine = L"\"" + launcher + L"\"";
    std::wstring block = environmentBlock(environment_);
    PROCESS_INFORMATION process{};
    const BOOL started = wintest::startRetryingWineHiccups([&] {
        return CreateProcessW(
            launcher.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
            CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
            block.data(), currentDirectory_.c_str(), &startup.StartupInfo, &process);
    });
    DeleteProcThreadAttributeList(list);
    CloseHandle(canary);
    if (!started) {
        ADD_FAILURE() << "cannot start " << narrow(launcher) << ": " << GetLastError();
        return 0xFFFFFFFF;
    }

    // Everything the launcher starts stays in its job, so the end of the job is the end of
    // everything the launcher set off.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    // The launcher is still suspended here, so it can't start anything before it belongs to the
    // job.
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    DWORD exitStatus = 0xFFFFFFFF;
    if (WaitForSingleObject(process.hProcess, patience) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the launcher did not end";
        TerminateProcess(process.hProcess, 1);
    }
    GetExitCodeProcess(process.hProcess, &exitStatus);
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user);
    lastLauncherCreated_ =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    CloseHandle(process.hProcess);
    // This wait has its own full patience, separate from the wait for the launcher. Closing the
    // job handle would not end leftover programs, hence the explicit termination.
    if (!waitUntilJobIsEmpty(job, patience)) {
        ADD_FAILURE() << "a started program did not end";
        TerminateJobObject(job, 1);
    }
    CloseHandle(job);
    return exitStatus;
}

std::optional<Record> Scenario::record(const std::wstring& programName) const {
    const auto content = readFile(L"records\\" + programName + L".record");
    if (!content) return std::nullopt;
    return test::parseRecord(*content);
}

std::vector<std::wstring> Scenario::programsThatRan() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(path(L"records\\*.record").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = entry.cFileName;
        // Drops the 7 characters of .record. A repeated run therefore shows up as its own entry,
        // such as chrome.exe.1.
        names.push_back(name.substr(0, name.size() - 7));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
}

}  // namespace vimo::e2e
