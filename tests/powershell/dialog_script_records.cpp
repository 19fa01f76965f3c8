// Writes the dialog scripts for the PowerShell parser check, as a stand-in powershell.exe
// received them under Wine: the real launchers' scripts for their compiled-in domains, and
// the launcher's own way of running PowerShell with every hostile domain and with the
// scripts broken on purpose. The list goes to
// standard output (tests/powershell/script_list.h).
//   vimo_dialog_script_records --standin=EXE --standin-gui=EXE --ordinary=EXE --release=EXE
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <string>

#include "harness.h"
#include "hostile_domains.h"
#include "ordinary/launcher/build_settings.h"
#include "platform/platform.h"
#include "platform/win32/unicode.h"
#include "release/launcher/build_settings.h"
#include "script_list.h"
#include "workspace/prompt.h"

namespace vimo::e2e {
namespace {

// The script argument of the stand-in's record, if it ran with the expected three arguments.
std::optional<std::string> receivedScript(const std::optional<Record>& record) {
    if (!record || record->arguments.size() != 4 || record->arguments[1] != "-NoProfile" ||
        record->arguments[2] != "-Command") {
        return std::nullopt;
    }
    return record->arguments[3];
}

// The launcher asks, gets a blank answer, and opens its fallback address.
bool recordLauncher(std::ostream& out, const std::wstring& launcher, std::string_view domain,
                    const std::string& name) {
    Scenario scenario;
    scenario.answer("\r\n");
    scenario.run(launcher);
    const auto script = receivedScript(scenario.record(L"powershell.exe"));
    if (!script) return false;
    test::writeCase(out, {name, std::string(domain), *script, ""});
    return true;
}

// The launcher's own PowerShell run (platform::runCollectingOutput) for each hostile domain,
// and for the scripts broken on purpose, with the stand-in first on PATH. The domain is given as it
// arrives in UTF-16, where bytes that are no UTF-8 have become U+FFFD.
bool recordHostileDomains(std::ostream& out) {
    Scenario scenario;
    SetEnvironmentVariableW(L"PATH", scenario.path(L"bin").c_str());
    SetEnvironmentVariableW(L"VIMO_STANDIN_RECORDS", scenario.path(L"records").c_str());
    const auto recordFile = scenario.path(L"records\\powershell.exe.record");
    int serial = 0;
    for (const auto domain : test::hostileDomains) {
        const std::string name = "hostile domain " + std::to_string(++serial) + ", under Wine";
        DeleteFileW(recordFile.c_str());
        platform::runCollectingOutput("powershell", powerShellArguments(domain));
        const auto script = receivedScript(scenario.record(L"powershell.exe"));
        if (!script) {
            std::cerr << name << ": the stand-in left no record of three arguments\n";
            return false;
        }
        test::writeCase(out,
                        {name, platform::toUtf8(platform::toWide(domain).value_or(std::wstring())),
                         *script, ""});
    }
    for (auto broken : test::brokenOnPurpose()) {
        DeleteFileW(recordFile.c_str());
        platform::runCollectingOutput("powershell", {"-NoProfile", "-Command", broken.script});
        const auto script = receivedScript(scenario.record(L"powershell.exe"));
        if (!script) {
            std::cerr << broken.name << ": the stand-in left no record of three arguments\n";
            return false;
        }
        broken.name += ", under Wine";
        broken.script = *script;
        test::writeCase(out, broken);
    }
    return true;
}

bool recordAll(std::ostream& out) {
    if (!recordLauncher(out, programs().ordinary, e2e_ordinary::baseDomain,
                        "the end-to-end ordinary launcher's VIMO_BASE_DOMAIN, under Wine")) {
        std::cerr << "the end-to-end ordinary launcher did not start the stand-in powershell\n";
        return false;
    }
    if (!recordLauncher(out, programs().release, release::baseDomain,
                        "Vimo.exe's VIMO_BASE_DOMAIN, under Wine")) {
        std::cerr << "Vimo.exe did not start the stand-in powershell\n";
        return false;
    }
    return recordHostileDomains(out);
}

void writeToStandardOutput(const std::string& bytes) {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    for (std::size_t offset = 0; offset < bytes.size();) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + offset, static_cast<DWORD>(bytes.size() - offset),
                       &written, nullptr)) {
            return;
        }
        offset += written;
    }
}

}  // namespace
}  // namespace vimo::e2e

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) vimo::e2e::takeProgramArgument(argv[i]);
    std::ostringstream list;
    const bool recorded = vimo::e2e::recordAll(list);
    // The harness reports its own troubles as GoogleTest failures outside any test.
    if (!recorded || testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) return 1;
    vimo::e2e::writeToStandardOutput(list.str());
    return 0;
}
