// The load test's control: a GUI program that does nothing but start the stand-in browser
// below %LOCALAPPDATA% with one plain CreateProcessW ("--app=control", no handle list, no
// flags, no files of its own), and adds the outcome to the start trace in the launchers'
// words. A browser start that this program loses under the same load is not the launcher's.
#include <windows.h>

#include <string>

#include "standin_io.h"

namespace {

using vimo::standin::variable;

void trace(const std::string& event) {
    vimo::standin::appendToStartTrace("pid=" + std::to_string(GetCurrentProcessId()) + " " + event +
                                      "\n");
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
