// Stands in for a browser, rundll32 or powershell: records how it was started into
// %VIMO_STANDIN_RECORDS%\<its own file name>.record, then answers as scripted:
//   VIMO_STANDIN_STDERR_BYTES  that many bytes written to standard error first
//   VIMO_STANDIN_STDOUT_FILE   the bytes of this file written to standard output
//   VIMO_STANDIN_EXIT          the exit status (default 0)
//   VIMO_START_TRACE           the launcher's start trace: the stand-in adds that it started,
//                              and whether its record was written
//   VIMO_STANDIN_HOLDER        the id of a process that gets a handle of this one, so that
//                              it can learn how long this one ran (benchmark); the handle's
//                              value in that process goes into the file VIMO_STANDIN_HELD
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>
#include <vector>

#include "standin_io.h"

namespace {

using vimo::standin::readFileBytes;
using vimo::standin::variable;
using vimo::standin::writeAll;

std::string toUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
    return narrow;
}

// Escapes bytes so that one record field stays on one line.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char character : text) {
        const auto c = static_cast<unsigned char>(character);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string describeHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return "char";
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_DISK:
            return "disk";
        default:
            return "unknown";
    }
}

// The driver leaves an inheritable handle to a file named "canary" open in the launcher; it
// must not arrive here. A handle with the same value may exist for other reasons, so the
// file it refers to is what counts.
std::string canaryState() {
    const std::wstring value = variable(L"VIMO_STANDIN_CANARY");
    if (value.empty()) return "unset";
    const auto handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::stoull(value)));
    wchar_t path[MAX_PATH] = {};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        GetFinalPathNameByHandleW(handle, path, MAX_PATH, 0) == 0) {
        return "absent";
    }
    const std::wstring name = path;
    return name.size() >= 6 && name.substr(name.size() - 6) == L"canary" ? "inherited" : "absent";
}

// What console the program was given. A console program started by a process without a
// console gets a new one, with a window; CREATE_NO_WINDOW leaves the window out and
// DETACHED_PROCESS the console itself.
std::string consoleState() {
    DWORD processes[8];
    const DWORD attached = GetConsoleProcessList(processes, 8);
    if (attached == 0) return "none";
    return std::string(GetConsoleWindow() != nullptr ? "window" : "windowless") +
           ",processes=" + std::to_string(attached);
}

// Inside the job the test driver runs the launcher in, unless a flag broke away from it.
std::string jobState() {
    BOOL inJob = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob)) return "unknown";
    return inJob ? "inside" : "outside";
}

std::string ownName() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, length);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    return toUtf8(name);
}

// Adds a line to the start trace of the launcher that started this stand-in, if it keeps one.
void trace(const std::string& event) {
    vimo::standin::appendToStartTrace("pid=" + std::to_string(GetCurrentProcessId()) +
                                      " stand-in " + ownName() + " " + event + "\n");
}

void writeRecord() {
    const std::wstring directory = variable(L"VIMO_STANDIN_RECORDS");
    if (directory.empty()) return;

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);
    wchar_t currentDirectory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, currentDirectory);

    std::string record;
    wchar_t image[MAX_PATH];
    record += "image=" +
              escaped(toUtf8(std::wstring(image, GetModuleFileNameW(nullptr, image, MAX_PATH)))) +
              "\n";
    record += "commandLine=" + escaped(toUtf8(GetCommandLineW())) + "\n";
    int count = 0;
    if (wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) record += "arg=" + escaped(toUtf8(arguments[i])) + "\n";
        LocalFree(arguments);
    }
    record += "flags=" + std::to_string(startup.dwFlags) + "\n";
    record += "showWindow=" + std::to_string(startup.wShowWindow) + "\n";
    record += "stdin=" + describeHandle(STD_INPUT_HANDLE) + "\n";
    record += "stdout=" + describeHandle(STD_OUTPUT_HANDLE) + "\n";
    record += "stderr=" + describeHandle(STD_ERROR_HANDLE) + "\n";
    record += "canary=" + canaryState() + "\n";
    record += "directory=" + escaped(toUtf8(currentDirectory)) + "\n";
    record += "console=" + consoleState() + "\n";
    record += "job=" + jobState() + "\n";
    record += "priority=" + std::to_string(GetPriorityClass(GetCurrentProcess())) + "\n";
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    record += "created=" +
              std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                             created.dwLowDateTime) +
              "\n";

    // Written under a temporary name and renamed, so a reader never sees half a record.
    const std::string name = ownName();
    const std::wstring base = directory + L"\\" + std::wstring(name.begin(), name.end());
    const std::wstring temporary = base + L".tmp" + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return trace("could not create its record, error " + std::to_string(GetLastError()));
    }
    DWORD written = 0;
    if (!WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr)) {
        trace("could not write its record, error " + std::to_string(GetLastError()));
    }
    CloseHandle(file);
    for (int n = 0;; ++n) {
        const std::wstring final = base + (n == 0 ? L"" : L"." + std::to_wstring(n)) + L".record";
        if (MoveFileExW(temporary.c_str(), final.c_str(), 0)) return trace("recorded");
        if (n > 100) {
            return trace("could not name its record, error " + std::to_string(GetLastError()));
        }
    }
}

// Gives the process named by VIMO_STANDIN_HOLDER a handle of this one.
void handOverSelf() {
    const std::wstring holder = variable(L"VIMO_STANDIN_HOLDER");
    const std::wstring heldFile = variable(L"VIMO_STANDIN_HELD");
    if (holder.empty() || heldFile.empty()) return;
    HANDLE holderProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, std::stoul(holder));
    if (holderProcess == nullptr) return;
    HANDLE held = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), holderProcess, &held,
                        PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, 0)) {
        HANDLE file = CreateFileW(heldFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            writeAll(file, std::to_string(reinterpret_cast<ULONG_PTR>(held)));
            CloseHandle(file);
        }
    }
    CloseHandle(holderProcess);
}

}  // namespace

int wmain() {
    trace("started");
    writeRecord();
    handOverSelf();
    const std::wstring stderrBytes = variable(L"VIMO_STANDIN_STDERR_BYTES");
    if (!stderrBytes.empty()) {
        writeAll(GetStdHandle(STD_ERROR_HANDLE), std::string(std::stoul(stderrBytes), 'e'));
    }
    const std::wstring stdoutFile = variable(L"VIMO_STANDIN_STDOUT_FILE");
    if (!stdoutFile.empty()) writeAll(GetStdHandle(STD_OUTPUT_HANDLE), readFileBytes(stdoutFile));
    const std::wstring exitStatus = variable(L"VIMO_STANDIN_EXIT");
    return exitStatus.empty() ? 0 : std::stoi(exitStatus);
}
