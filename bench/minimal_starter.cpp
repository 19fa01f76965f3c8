// The yardstick for the launch benchmark: a GUI program that does nothing but start the
// program named in %VIMO_BENCH_BROWSER% with CreateProcessW, and exit.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t browser[MAX_PATH];
    if (GetEnvironmentVariableW(L"VIMO_BENCH_BROWSER", browser, MAX_PATH) == 0) return 0;
    wchar_t commandLine[MAX_PATH + 2] = L"\"";
    lstrcatW(commandLine, browser);
    lstrcatW(commandLine, L"\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (CreateProcessW(browser, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return 0;
}
