// VimoDiagnose.exe: what the launchers of a release would do on this machine, as a plain-text
// report for an admin. It holds only the setting every launcher of a release shares (the base
// domain), so one diagnostic serves the ordinary launcher and every tenant's. It is made from
// the launcher's own code (the browser search, the data folder's paths, the workspace-file
// reader, the program search), starts no browser, asks nothing and changes nothing but its
// report, %TEMP%\VimoDiagnose.txt, which it then opens in Notepad. Exit status 0 when the
// report was written, 1 when it could not be.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "browser/browser.h"
#include "browser/candidates.h"
#include "browser/web_address.h"
#include "launcher/base_domain.h"
#include "launcher/workspace_file.h"
#include "platform/path_join.h"
#include "platform/platform.h"

namespace vimo {
namespace {

constexpr std::string_view reportName = "VimoDiagnose.txt";
constexpr std::string_view lineEnd = "\r\n";
// Enough of an address to recognise it; a longer file is shown cut, with its size.
constexpr std::size_t shownBytes = 300;

// A value as the report shows it: between quotes, control bytes as \xNN, at most `limit`
// bytes of it.
std::string shown(std::string_view value, std::size_t limit = 4096) {
    std::string text = "\"";
    for (std::size_t i = 0; i < value.size() && i < limit; ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        } else {
            text += value[i];
        }
    }
    text += '"';
    if (value.size() > limit) text += " ... (" + std::to_string(value.size()) + " bytes in all)";
    return text;
}

std::string kindOf(const std::string& path) {
    switch (platform::queryPathKind(path)) {
        case platform::PathKind::file:
            return "a file";
        case platform::PathKind::directory:
            return "a folder";
        case platform::PathKind::missing:
            break;
    }
    return "missing";
}

class Report {
public:
    void line(std::string_view text = {}) {
        text_ += text;
        text_ += lineEnd;
    }
    void item(std::string_view name, std::string_view value) {
        line("  " + std::string(name) + ": " + std::string(value));
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::string twoDigits(unsigned value) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02u", value % 100u);
    return digits;
}

std::string timeStamp() {
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    return std::to_string(utc.wYear) + "-" + twoDigits(utc.wMonth) + "-" + twoDigits(utc.wDay) +
           " " + twoDigits(utc.wHour) + ":" + twoDigits(utc.wMinute) + ":" +
           twoDigits(utc.wSecond) + " UTC (local time " + std::to_string(local.wYear) + "-" +
           twoDigits(local.wMonth) + "-" + twoDigits(local.wDay) + " " + twoDigits(local.wHour) +
           ":" + twoDigits(local.wMinute) + ":" + twoDigits(local.wSecond) + ")";
}

// The version Windows itself reports: RtlGetVersion answers whatever the manifest says, where
// GetVersionEx would answer the version a program without one was written for.
std::string windowsVersion() {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto function = ntdll ? reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
                                      GetProcAddress(ntdll, "RtlGetVersion")))
                                : nullptr;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!function || function(&version) != 0) return "unknown";
    return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
           "." + std::to_string(version.dwBuildNumber);
}

void reportBuildSettings(Report& report) {
    report.line("Build settings (those every launcher of the release shares)");
    report.item("Base domain", shown(baseDomain));
}

// What the workspace file holds, and the address the launcher would open with it.
std::string reportWorkspace(Report& report, const std::string& workspaceFile) {
    report.line("Workspace file");
    report.item("Path", shown(workspaceFile));
    std::string address;
    const auto kind = platform::queryPathKind(workspaceFile);
    if (kind == platform::PathKind::missing) {
        report.item("Holds", "nothing: there is no such file");
    } else if (kind == platform::PathKind::directory) {
        report.item("Holds", "nothing: it is a folder, not a file");
    } else if (const auto content = platform::readWholeFile(workspaceFile); !content) {
        report.item("Holds",
                    "unreadable: the file cannot be opened or read (access denied, or "
                    "locked by another program)");
    } else {
        address = readWorkspace(workspaceFile);
        report.item("Size", std::to_string(content->size()) + " bytes");
        if (address.empty()) {
            report.item("Holds", "no address: the file is empty or blank");
        } else {
            report.item("Address", shown(address, shownBytes));
        }
        if (content->starts_with("\xEF\xBB\xBF")) {
            report.item("Problem",
                        "it starts with a byte-order mark, which is taken as part of "
                        "the address: save it as plain ASCII");
        } else if (content->find('\0') != std::string::npos) {
            report.item("Problem",
                        "it holds NUL bytes (saved as UTF-16, \"Unicode\"?): save it "
                        "as plain ASCII");
        } else if (!address.empty() && !isWebAddress(address)) {
            report.item("Problem", "not an http or https address");
        }
    }
    return address;
}

// The report's text; `reportPath` is where it is about to be written.
std::string diagnose(const std::string& reportPath) {
    Report report;
    report.line("Vimo diagnostic report");
    report.item("Written", timeStamp());
    report.item("Windows version", windowsVersion());
    report.item("This report", shown(reportPath));
    report.line();
    reportBuildSettings(report);
    report.line();

    const std::string appData = platform::environmentVariable("APPDATA");
    const std::string dataDirectory = platform::joinPath(appData, "Vimo");
    const std::string profileDirectory = platform::joinPath(dataDirectory, "profile");
    const std::string workspaceFile = platform::joinPath(dataDirectory, "workspace");
    report.line("Data folder");
    report.item("APPDATA", shown(appData));
    if (!platform::isAbsolutePath(appData)) {
        report.line(
            "  Problem: APPDATA is no absolute path: the launcher's folder is taken "
            "against its current folder");
    }
    const std::string profileKind = kindOf(profileDirectory);
    report.item("Profile folder",
                shown(profileDirectory) + ", " +
                    (profileKind == "missing" ? "missing (the launcher makes it when it starts)"
                                              : profileKind));
    report.line();

    const std::string saved = reportWorkspace(report, workspaceFile);
    report.line();

    const std::string powershell = platform::programToStart("powershell");
    report.line("PowerShell (the first-start question of an ordinary launcher)");
    report.item("powershell", powershell.empty()
                                  ? "not found by the launcher's program search (PATH, PATHEXT)"
                                  : "found: " + shown(powershell));
    report.line(
        "  (Whether policies let it run is not tried: AppLocker, App Control, "
        "Constrained Language Mode.)");
    report.line();

    report.line("Browser");
    for (const auto& candidate : browserCandidates) {
        const std::string root = platform::environmentVariable(candidate.rootVariable);
        if (!platform::isAbsolutePath(root)) {
            report.item("Not looked for", std::string(candidate.pathBelowRoot) + ": " +
                                              std::string(candidate.rootVariable) +
                                              " is unset or no absolute path");
        }
    }
    for (const auto& path : browserCandidatePaths(
             [](std::string_view name) { return platform::environmentVariable(name); })) {
        report.item("Looked at", shown(path) + ", " + kindOf(path));
    }
    const std::string browser = findBrowser();
    report.item("Would start", browser.empty()
                                   ? "no browser: the address goes to the URL opener (rundll32 "
                                     "url.dll,FileProtocolHandler)"
                                   : shown(browser));
    report.line();

    const std::string with = browser.empty() ? "the URL opener" : shown(browser);
    report.line("What a tenant launcher, Vimo-<slug>.exe, would do");
    report.item("Opens", "its own address at every start, and saves it in the workspace file");
    report.item("Address", shown("https://<slug>." + std::string(baseDomain), shownBytes));
    report.item("With", with);
    report.line();

    report.line("What the ordinary launcher, Vimo.exe, would do");
    if (!saved.empty()) {
        report.item("Opens", "the address in the workspace file");
        report.item("Address", shown(saved, shownBytes));
        if (browser.empty() && !isWebAddress(saved)) {
            report.line(
                "  Problem: the URL opener opens only http and https addresses: nothing "
                "opens");
        }
    } else if (!powershell.empty()) {
        report.item("Opens",
                    "ask through PowerShell, save the answer's address; with no answer, its "
                    "built-in address");
    } else {
        report.item("Opens", "its built-in address (nothing saved, PowerShell not found)");
    }
    report.item("With", with);
    return report.text();
}

}  // namespace
}  // namespace vimo

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, nullptr);
    try {
        const std::string temp = vimo::platform::environmentVariable("TEMP");
        if (!vimo::platform::isAbsolutePath(temp)) return 1;
        const std::string reportPath = vimo::platform::joinPath(temp, vimo::reportName);
        if (!vimo::platform::writeWholeFile(reportPath, vimo::diagnose(reportPath))) return 1;
        vimo::platform::startProgram("notepad", {reportPath}, vimo::platform::FirstWindow::normal);
        return 0;
    } catch (...) {
        return 1;
    }
}
