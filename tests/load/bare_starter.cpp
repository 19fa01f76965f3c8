// The load test's control: a GUI program that does nothing but start the stand-in browser
// below %LOCALAPPDATA% with one plain CreateProcessW ("--app=control", no handle list, no
// flags, no files of its own), and adds the outcome to the start trace in the launchers'
// words. A browser start that this program loses under the same load is not the launcher's.
#include <windows.h>

#include <string>

#include "standin_io.h"

namespace {

using vimo::standin::variable;
using vimo::standin::writeAll;

void trace(const std::string& event) {
    const std::wstring path = variable(L"VIMO_START_TRACE");
    if (path.empty()) return;
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    writeAll(file, "pid=" + std::to_string(GetCurrentProcessId()) + " " + event + "\n");
    CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring browser =
        variable(L"LOCALAPPDATA") + L"\\Google\\Chrome\\Application\\chrome.exe";
    std::wstring commandLine = L"\"" + browser + L"\" --app=control";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(browser.c_str(), commandLine.data(), nullptr, nullptr,
                                        FALSE, 0, nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    trace("CreateProcessW chrome.exe returned " + std::to_string(started) +
          (started ? ", child pid " + std::to_string(process.dwProcessId)
                   : ", error " + std::to_string(error)));
    if (started) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return 0;
}
