#include "test_bed.h"

#include <tlhelp32.h>

#include <algorithm>
#include <random>
#include <set>

namespace vimo::wintest {
namespace {

constexpr DWORD patience = 120000;  // ms; only a hung program ever comes near it

std::string& standinPath() {
    static std::string path;
    return path;
}

// Processes that were children of this one before any test ran (Wine may start helpers of
// its own); they are not the tests' business.
std::set<DWORD>& childrenAtStart() {
    static std::set<DWORD> children;
    return children;
}

// This process runs in a job of its own, and everything it starts belongs to the job from
// the moment it is created, so the job's count tells when every started program has ended.
HANDLE& ownJob() {
    static HANDLE job = nullptr;
    return job;
}

// The count includes this process, so 1 means that no started program is left. Unlike
// childProcesses it also covers programs started by the children, as these join the job too.
DWORD processesInOwnJob() {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(ownJob(), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof(accounting), nullptr)) {
        return 0;
    }
    return accounting.ActiveProcesses;
}

std::vector<DWORD> childProcesses() {
    std::vector<DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return children;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            entry.th32ProcessID != GetCurrentProcessId() &&
            !childrenAtStart().contains(entry.th32ProcessID)) {
            children.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return children;
}

std::optional<std::wstring> readVariable(const std::wstring& name) {
    std::wstring value(32768, L'\0');
    // GetEnvironmentVariableW returns 0 for a missing variable and for an empty one; the last
    // error tells them apart. It is cleared first so that an old ERROR_ENVVAR_NOT_FOUND cannot
    // make an empty variable look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(length < value.size() ? length : 0);
    return value;
}

}  // namespace

const std::string& standinProgram() { return standinPath(); }

ScratchFolder::ScratchFolder() {
    static int serial = 0;
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    std::wstring folder(temp, length);
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    // The é makes each scratch path test the conversion between UTF-8 and UTF-16. Process ID and
    // serial keep runs and tests apart: the second folder of process 4321 ends in -4321-2.
    folder += L"\\vimo-w\u00e9-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(++serial);
    // A run that broke off may have left a folder of this name if its process ID is now used
    // again, and CreateDirectoryW fails on an existing one.
    test::removeTree(folder);
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
        ADD_FAILURE() << "cannot create the scratch folder " << narrow(folder);
    }
    root_ = narrow(folder);
}

ScratchFolder::~ScratchFolder() { test::removeTree(widen(root_)); }

bool makeDirectories(const std::string& path) { return test::makeDirectories(widen(path)); }

bool writeRaw(const std::string& path, std::string_view bytes) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    while (ok && !bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 16));
        // A write may take less than the chunk, so the view moves on by what was written. Success
        // with zero bytes counts as failure, or the loop would not end.
        ok = WriteFile(file, bytes.data(), chunk, &written, nullptr) && written > 0;
        bytes.remove_prefix(written);
    }
    CloseHandle(file);
    return ok;
}

std::optional<std::string> readRaw(const std::string& path) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string content;
    std::string buffer(1 << 16, '\0');
    DWORD read = 0;
    while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
           read > 0) {
        content.append(buffer, 0, read);
    }
    CloseHandle(file);
    return content;
}

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

bool isDirectory(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so without the first test a
    // missing path would pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool copyProgram(const std::string& from, const std::string& to) {
    const auto slash = to.find_last_of('\\');
    if (slash != std::string::npos) makeDirectories(to.substr(0, slash));
    return CopyFileW(widen(from).c_str(), widen(to).c_str(), FALSE) != 0;
}

testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return testing::AssertionSuccess();
    // With both ends given, the comparison stops at the shorter text: "abc" against "abcd" reports
    // offset 3.
    const auto difference =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(difference.first - actual.begin());
    auto result = testing::AssertionFailure()
                  << actual.size() << " bytes, expected " << expected.size()
                  << "; first difference at offset " << at;
    if (actual.size() + expected.size() < 200) {
        result << "\n  actual:   " << testing::PrintToString(std::string(actual))
               << "\n  expected: " << testing::PrintToString(std::string(expected));
    }
    return result;
}

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
    // The standard fixes this engine's sequence, so a seed gives the same bytes in each run and a
    // failure can be repeated.
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
    return bytes;
}

ProcessStateGuard::ProcessStateGuard(std::vector<std::wstring> variables) {
    for (auto& name : variables) {
        auto value = readVariable(name);
        saved_.push_back({std::move(name), std::move(value)});
    }
    wchar_t directory[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
    // A length of MAX_PATH or more means the buffer was too small. The saved directory is then
    // empty, and the destructor leaves the current one alone.
    currentDirectory_.assign(directory, length < MAX_PATH ? length : 0);
}

ProcessStateGuard::~ProcessStateGuard() {
    for (const auto& [name, value] : saved_) {
        // A null value removes the variable, which restores one that did not exist before the
        // test.
        SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
    if (!currentDirectory_.empty()) SetCurrentDirectoryW(currentDirectory_.c_str());
}

void setVariable(const std::wstring& name, const std::optional<std::string>& value) {
    const std::wstring wide = value ? widen(*value) : std::wstring();
    if (!SetEnvironmentVariableW(name.c_str(), value ? wide.c_str() : nullptr) && value) {
        ADD_FAILURE() << "cannot set " << narrow(name);
    }
}

std::optional<Record> readRecord(const std::string& recordFile) {
    const auto content = readRaw(recordFile);
    if (!content) return std::nullopt;
    return test::parseRecord(*content);
}

std::vector<std::string> filesEndingIn(const std::string& folder, std::string_view suffix) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(widen(folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = narrow(entry.cFileName);
        if (name.size() >= suffix.size() && name.ends_with(suffix)) names.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // The file system promises no order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

bool waitForStartedPrograms() {
    // Each round adds 10 ms, so the limit comes after 12,000 sleeps; sleeps can run longer, so the
    // real wait may exceed two minutes.
    for (DWORD waited = 0; processesInOwnJob() > 1; waited += 10) {
        if (waited >= patience) {
            endStartedPrograms();
            return false;
        }
        Sleep(10);
    }
    return true;
}

void endStartedPrograms() {
    for (const DWORD id : childProcesses()) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
        if (!process) continue;
        TerminateProcess(process, 1);
        // TerminateProcess returns before the process is gone. Waiting lets Windows release its
        // files, so that they can be deleted.
        WaitForSingleObject(process, patience);
        CloseHandle(process);
    }
}

}  // namespace vimo::wintest

// The stand-in's path comes as the first argument, as a Unix path under Wine.
int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: vimo_windows_tests STANDIN.exe [gtest options]\n");
        return 2;
    }
    vimo::wintest::standinPath() = vimo::test::narrow(vimo::test::windowsPathFromArgument(argv[1]));
    for (const DWORD id : vimo::wintest::childProcesses()) {
        vimo::wintest::childrenAtStart().insert(id);
    }
    HANDLE& job = vimo::wintest::ownJob();
    job = CreateJobObjectW(nullptr, nullptr);
    // Has to happen before the first test: a program started earlier would stay outside the job
    // and not be counted.
    if (!job || !AssignProcessToJobObject(job, GetCurrentProcess())) {
        fprintf(stderr, "cannot run in a job of its own: %lu\n", GetLastError());
        return 2;
    }
    return RUN_ALL_TESTS();
}
