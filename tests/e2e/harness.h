// Runs a launcher the way a user's double-click would, inside a scratch folder that stands in
// for the user's profile: exact environment block, chosen current directory, stand-in
// browsers, rundll32 and powershell that record how they were started.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "standin_support.h"

namespace vimo::e2e {

// Paths of the programs under test, from the command line.
struct Programs {
    std::wstring ordinary;
    std::wstring tenant;
    std::wstring notTenant;
    std::wstring release;
    std::wstring diagnose;    // the admins' diagnostic
    std::wstring standin;     // console program, for powershell
    std::wstring standinGui;  // GUI program, for browsers and rundll32
};
Programs& programs();

// Takes one "--name=PATH" argument that names a program under test (--ordinary, --tenant,
// --not-tenant, --release, --diagnose, --standin, --standin-gui) into programs(); false for
// any other.
bool takeProgramArgument(const std::wstring& argument);

// An environment block for CreateProcessW: NAME=value entries, each ended by a NUL, and a
// closing NUL.
std::wstring environmentBlock(const std::map<std::wstring, std::wstring>& variables);

// Waits until no process of the job is left, for at most `patience` ms.
bool waitUntilJobIsEmpty(HANDLE job, DWORD patience);

using test::narrow;
using test::Record;
using test::widen;

class Scenario {
public:
    Scenario();
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    const std::wstring& root() const { return root_; }
    std::wstring path(const std::wstring& relative) const { return root_ + L"\\" + relative; }

    // Environment of the launcher; a variable set to nothing is removed.
    std::map<std::wstring, std::wstring>& environment() { return environment_; }
    void unset(const std::wstring& name) { environment_.erase(name); }

    std::wstring& currentDirectory() { return currentDirectory_; }

    // Where the launcher keeps its data with the default environment.
    std::wstring dataDirectory() const { return path(L"Users\\Ann Lee\\AppData\\Roaming\\Vimo"); }
    std::wstring workspaceFile() const { return dataDirectory() + L"\\workspace"; }

    // Puts a stand-in program at `relative` below the scratch folder.
    void installProgram(const std::wstring& relative) const;
    void writeFile(const std::wstring& relative, const std::string& content) const;
    std::optional<std::string> readFile(const std::wstring& relative) const;
    void makeDirectory(const std::wstring& relative) const;

    // Scripts the stand-in powershell's answer.
    void answer(const std::string& standardOutput, int exitStatus = 0,
                std::size_t standardErrorBytes = 0);

    // Runs the launcher, then waits until every process it started has ended. Gives the
    // launcher's exit status.
    DWORD run(const std::wstring& launcher);
    // The creation time of the last launcher run, in 100 ns units.
    unsigned long long lastLauncherCreated() const { return lastLauncherCreated_; }

    // The record left by the stand-in with this file name, if it ran.
    std::optional<Record> record(const std::wstring& programName) const;
    // File names of every stand-in that ran.
    std::vector<std::wstring> programsThatRan() const;

private:
    std::wstring root_;
    std::wstring currentDirectory_;
    std::map<std::wstring, std::wstring> environment_;
    unsigned long long lastLauncherCreated_ = 0;
};

// Stand-in locations below the scratch folder, for the default environment.
inline const wchar_t* const chromeForUser =
    L"Users\\Ann Lee\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
inline const wchar_t* const chromeForAll =
    L"Program Files\\Google\\Chrome\\Application\\chrome.exe";
inline const wchar_t* const chromeX86 =
    L"Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
inline const wchar_t* const edgeX86 =
    L"Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
inline const wchar_t* const edgeForAll = L"Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
inline const wchar_t* const edgeForUser =
    L"Users\\Ann Lee\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe";
inline const wchar_t* const braveForUser =
    L"Users\\Ann Lee\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe";
inline const wchar_t* const braveForAll =
    L"Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe";
inline const wchar_t* const braveX86 =
    L"Program Files (x86)\\BraveSoftware\\Brave-Browser\\Application\\brave.exe";

}  // namespace vimo::e2e
