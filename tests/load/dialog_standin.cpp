// Stands in for powershell in the load test, so that every dialog of a round answers at the
// same moment and the launchers save their answers at once:
//   VIMO_STANDIN_RECORDS      powershell.exe.record is left here first, to say it is waiting
//   VIMO_LOAD_RELEASE         the name of an event to wait for (at most two minutes)
//   VIMO_STANDIN_STDOUT_FILE  the bytes of this file are the answer on standard output
//   VIMO_START_TRACE          the launcher's start trace: the stand-in adds that it started,
//                             announced itself and answered
#include <windows.h>

#include <string>

#include "standin_io.h"

namespace {

using vimo::standin::readFileBytes;
using vimo::standin::variable;
using vimo::standin::writeAll;

void trace(const std::string& event) {
    vimo::standin::appendToStartTrace("pid=" + std::to_string(GetCurrentProcessId()) +
                                      " stand-in powershell.exe " + event + "\n");
}

void announce() {
    const std::wstring records = variable(L"VIMO_STANDIN_RECORDS");
    if (records.empty()) return;
    HANDLE file = CreateFileW((records + L"\\powershell.exe.record").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        trace("could not create its record, error " + std::to_string(GetLastError()));
        return;
    }
    writeAll(file, "waiting=1\n");
    CloseHandle(file);
    trace("waiting");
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
    trace("started");
    announce();
    waitForRelease();
    const std::string answer = readFileBytes(variable(L"VIMO_STANDIN_STDOUT_FILE"));
    const bool written = writeAll(GetStdHandle(STD_OUTPUT_HANDLE), answer);
    trace(written ? "answered" : "could not answer, error " + std::to_string(GetLastError()));
    return 0;
}
