#include "platform/win32/start_trace.h"

#include <windows.h>

namespace vimo::platform {

void traceStartEvent(const std::string& event) {
    const DWORD lastError = GetLastError();
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"VIMO_START_TRACE", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        // Appending writes go to the end whoever else appends: the stand-ins that this start
        // runs write to the same file.
        HANDLE file = CreateFileW(path, FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            const std::string line =
                "pid=" + std::to_string(GetCurrentProcessId()) + " " + event + "\n";
            DWORD written = 0;
            WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            CloseHandle(file);
        }
    }
    SetLastError(lastError);
}

}  // namespace vimo::platform
