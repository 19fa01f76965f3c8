// The yardstick for the launch benchmark: a GUI program that does nothing but start the
// program named in %VIMO_BENCH_BROWSER% with CreateProcessW, and exit. With
// %VIMO_BENCH_POWERSHELL% set it first runs that program, as a first start runs the dialog:
// its standard output on a pipe read to the end, and waited for.
#include <windows.h>

namespace {

void runToEnd(const wchar_t* program) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    wchar_t commandLine[MAX_PATH + 2] = L"\"";
    lstrcatW(commandLine, program);
    lstrcatW(commandLine, L"\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program, commandLine, nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(writeEnd);
    CloseHandle(startup.hStdInput);
    if (started) {
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t powershell[MAX_PATH];
    if (GetEnvironmentVariableW(L"VIMO_BENCH_POWERSHELL", powershell, MAX_PATH) != 0) {
        runToEnd(powershell);
    }
    wchar_t browser[MAX_PATH];
    if (GetEnvironmentVariableW(L"VIMO_BENCH_BROWSER", browser, MAX_PATH) == 0) return 0;
    wchar_t commandLine[MAX_PATH + 2] = L"\"";
    lstrcatW(commandLine, browser);
    lstrcatW(commandLine, L"\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;  // none: the browser writes nowhere
    PROCESS_INFORMATION process{};
    if (CreateProcessW(browser, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return 0;
}
