/*
 * Checks which browser paths are proposed for given root folders, and which addresses count as web
 * addresses. A map plays the part of the environment, so the results do not depend on the machine
 * or on installed browsers. Whole lists are compared, which makes order, missing rows and extra
 * rows all count.
 */
#include "browser/candidates.h"

#include <gtest/gtest.h>

#include <map>

#include "browser/web_address.h"

namespace vimo {
namespace {

// A name missing from the map reads as an empty string, so unset and empty roots look the same to
// the code under test. The std::less<> comparison lets find take the string_view without building
// a string.
std::vector<std::string> pathsFor(const std::map<std::string, std::string, std::less<>>& roots) {
    return browserCandidatePaths([&](std::string_view name) {
        const auto found = roots.find(name);
        return found == roots.end() ? std::string() : found->second;
    });
}

// Chrome tries the local folder first and Edge tries it last, after ProgramFiles(x86) and
// ProgramFiles. Brave has no row for ProgramFiles(x86), although that root is set here.
TEST(BrowserCandidates, CoverChromeThenEdgeThenBraveWithEachBrowsersOwnRootOrder) {
    EXPECT_EQ(pathsFor({{"LOCALAPPDATA", R"(C:\U\Local)"},
                        {"ProgramFiles", R"(C:\PF)"},
                        {"ProgramFiles(x86)", R"(C:\PF86)"}}),
              (std::vector<std::string>{
                  R"(C:\U\Local\Google\Chrome\Application\chrome.exe)",
                  R"(C:\PF\Google\Chrome\Application\chrome.exe)",
                  R"(C:\PF86\Google\Chrome\Application\chrome.exe)",
                  R"(C:\PF86\Microsoft\Edge\Application\msedge.exe)",
                  R"(C:\PF\Microsoft\Edge\Application\msedge.exe)",
                  R"(C:\U\Local\Microsoft\Edge\Application\msedge.exe)",
                  R"(C:\U\Local\BraveSoftware\Brave-Browser\Application\brave.exe)",
                  R"(C:\PF\BraveSoftware\Brave-Browser\Application\brave.exe)",
              }));
}

TEST(BrowserCandidates, LeaveOutRowsWhoseRootIsNotAnAbsolutePath) {
    // Unset, empty, ".", a relative folder, a drive-relative one, the current drive's root.
    const std::string_view relativeRoots[] = {"", ".", R"(Users\ann)", "C:relative", R"(\PF)"};
    for (const auto root : relativeRoots) {
        EXPECT_EQ(pathsFor({{"ProgramFiles", R"(C:\PF\)"},
                            {"LOCALAPPDATA", std::string(root)},
                            {"ProgramFiles(x86)", std::string(root)}}),
                  (std::vector<std::string>{
                      R"(C:\PF\Google\Chrome\Application\chrome.exe)",
                      R"(C:\PF\Microsoft\Edge\Application\msedge.exe)",
                      R"(C:\PF\BraveSoftware\Brave-Browser\Application\brave.exe)",
                  }))
            << root;
    }
    EXPECT_TRUE(pathsFor({}).empty());
}

TEST(WebAddress, OnlyHttpAndHttpsGoToTheOpener) {
    const std::string_view web[] = {"https://dorun.vimo.example.com", "HTTPS://x", "Http://x",
                                    "http://", "https://a b"};
    const std::string_view other[] = {"",
                                      R"(C:\Users\x\Downloads\tool.exe)",
                                      "file:///C:/Windows/System32/calc.exe",
                                      " https://x",
                                      "\xEF\xBB\xBFhttps://x",
                                      "https:/x",
                                      "https:x",
                                      "ftp://x",
                                      "javascript:alert(1)",
                                      "httpx://x",
                                      R"(\\server\share\x.exe)"};
    for (const auto address : web) EXPECT_TRUE(isWebAddress(address)) << address;
    for (const auto address : other) EXPECT_FALSE(isWebAddress(address)) << address;
}

}  // namespace
}  // namespace vimo
