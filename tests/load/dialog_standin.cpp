// Stands in for powershell in the load test, so that every dialog of a round answers at the
// same moment and the launchers save their answers at once:
//   VIMO_STANDIN_RECORDS      powershell.exe.record is left here first, to say it is waiting
//   VIMO_LOAD_RELEASE         the name of an event to wait for (at most two minutes)
//   VIMO_STANDIN_STDOUT_FILE  the bytes of this file are the answer on standard output
#include <windows.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

void writeBytes(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += written) {
        if (!WriteFile(file, bytes.data() + offset, static_cast<DWORD>(bytes.size() - offset),
                       &written, nullptr) ||
            written == 0) {
            return;
        }
    }
}

std::string readBytes(const std::wstring& path) {
    std::string content;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return content;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        content.append(buffer, read);
    }
    CloseHandle(file);
    return content;
}

void announce() {
    const std::wstring records = variable(L"VIMO_STANDIN_RECORDS");
    if (records.empty()) return;
    HANDLE file = CreateFileW((records + L"\\powershell.exe.record").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    writeBytes(file, "waiting=1\n");
    CloseHandle(file);
}

void waitForRelease() {
    const std::wstring name = variable(L"VIMO_LOAD_RELEASE");
    if (name.empty()) return;
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!release) return;
    WaitForSingleObject(release, 120000);
    CloseHandle(release);
}

}  // namespace

int wmain() {
    announce();
    waitForRelease();
    writeBytes(GetStdHandle(STD_OUTPUT_HANDLE), readBytes(variable(L"VIMO_STANDIN_STDOUT_FILE")));
    return 0;
}
