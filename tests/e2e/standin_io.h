// The few things every stand-in program does: read its scripted settings from the
// environment, read an answer file, and write bytes out whole.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>

namespace vimo::standin {

// The value of an environment variable; the empty text when it is unset.
inline std::wstring variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

// Writes all of `bytes`, in pieces; false when a write fails.
inline bool writeAll(HANDLE handle, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, 1 << 16));
        if (!WriteFile(handle, bytes.data() + offset, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        offset += written;
    }
    return true;
}

// The whole content of a file; the empty text when it cannot be read.
inline std::string readFileBytes(const std::wstring& path) {
    std::string content;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return content;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        content.append(buffer, read);
    }
    CloseHandle(file);
    return content;
}

// Appends LINE to the start trace named by VIMO_START_TRACE, if the launcher keeps one. Every
// process of a start appends to the same file, so it is shared for writing and opened to append.
inline void appendToStartTrace(const std::string& line) {
    const std::wstring path = variable(L"VIMO_START_TRACE");
    if (path.empty()) return;
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    writeAll(file, line);
    CloseHandle(file);
}

}  // namespace vimo::standin
