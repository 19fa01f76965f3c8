// Where the supported browsers install themselves, in order of preference.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo {

struct BrowserCandidate {
    std::string_view rootVariable;   // environment variable holding the install root
    std::string_view pathBelowRoot;  // the browser program below that root
};

// Chrome before Edge before Brave; within a browser, its roots in its own order.
inline constexpr std::array<BrowserCandidate, 8> browserCandidates{{
    {"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"},
    {"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
    {"ProgramFiles(x86)", "Google\\Chrome\\Application\\chrome.exe"},
    {"ProgramFiles(x86)", "Microsoft\\Edge\\Application\\msedge.exe"},
    {"ProgramFiles", "Microsoft\\Edge\\Application\\msedge.exe"},
    {"LOCALAPPDATA", "Microsoft\\Edge\\Application\\msedge.exe"},
    {"LOCALAPPDATA", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
    {"ProgramFiles", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
}};

// The candidate paths in order of preference, given a lookup of the root variables. A row
// whose root is unset, empty or not an absolute path is left out: its path would be taken
// against the current directory, and whatever sits there would be started as the browser.
std::vector<std::string> browserCandidatePaths(
    const std::function<std::string(std::string_view)>& rootValue);

}  // namespace vimo
