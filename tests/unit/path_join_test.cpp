/*
 * Checks how two path elements become one clean Windows path, and which paths count as absolute. A
 * table feeds pairs of elements to the join and compares the whole text that comes back, so a lost
 * separator, drive or share fails its own row. A second test sorts sample paths into absolute and
 * relative, with near misses on the relative side.
 */
#include "platform/path_join.h"

#include <gtest/gtest.h>

namespace vimo::platform {
namespace {

// The result is compared exactly, letter case included: //?/c: has its slashes turned into
// backslashes but keeps its small c.
struct JoinCase {
    const char* first;
    const char* second;
    const char* joined;
};

class PathJoin : public testing::TestWithParam<JoinCase> {};

TEST_P(PathJoin, JoinsAndCleans) {
    // The cases are named only by number, so the message shows both inputs. The quotes make an
    // empty element visible.
    EXPECT_EQ(joinPath(GetParam().first, GetParam().second), GetParam().joined)
        << '"' << GetParam().first << "\" + \"" << GetParam().second << '"';
}

// "C:" with "Vimo" must stay C:Vimo, because a bare drive means the current folder on that drive
// and an added separator would name another place. An element removed by ".." can leave nothing,
// which is written as ".", while two empty elements give an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathJoin,
    testing::Values(
        // the launcher's own paths
        JoinCase{R"(C:\Users\Ann\AppData\Roaming)", "Vimo", R"(C:\Users\Ann\AppData\Roaming\Vimo)"},
        JoinCase{R"(C:\Users\Ann\AppData\Roaming\)", "Vimo",
                 R"(C:\Users\Ann\AppData\Roaming\Vimo)"},
        JoinCase{R"(C:\Users\Ann\AppData\Roaming\\)", "Vimo",
                 R"(C:\Users\Ann\AppData\Roaming\Vimo)"},
        JoinCase{R"(C:\Data\Vimo)", "profile", R"(C:\Data\Vimo\profile)"},
        // empty elements are skipped
        JoinCase{"", "Vimo", "Vimo"}, JoinCase{"Vimo", "profile", R"(Vimo\profile)"},
        JoinCase{"Vimo", "", "Vimo"}, JoinCase{"", "", ""},
        // drives
        JoinCase{"C:", "Vimo", "C:Vimo"}, JoinCase{"C:", R"(\Vimo)", R"(C:\Vimo)"},
        JoinCase{R"(C:\)", "Vimo", R"(C:\Vimo)"}, JoinCase{"C:/", "Vimo", R"(C:\Vimo)"},
        // a device-prefixed drive has no current folder: it keeps its separator
        JoinCase{R"(\\?\C:)", "Vimo", R"(\\?\C:\Vimo)"},
        JoinCase{R"(\\.\C:)", "Vimo", R"(\\.\C:\Vimo)"},
        JoinCase{"//?/c:", "Vimo", R"(\\?\c:\Vimo)"},
        JoinCase{R"(\\?\C:\)", "Vimo", R"(\\?\C:\Vimo)"},
        JoinCase{R"(\\?\C:)", R"(\Vimo)", R"(\\?\C:\Vimo)"},
        // UNC
        JoinCase{R"(\\server\share)", "Vimo", R"(\\server\share\Vimo)"},
        JoinCase{R"(\\server\share\)", "Vimo", R"(\\server\share\Vimo)"},
        JoinCase{"//server/share/users", "Vimo", R"(\\server\share\users\Vimo)"},
        JoinCase{R"(\\server\\)", "", R"(\\server\)"},
        JoinCase{R"(\\server\\\)", "Vimo", R"(\\server\Vimo)"},
        // forward slashes, repeated separators and "." elements
        JoinCase{"C:/Users/Ann", "Vimo", R"(C:\Users\Ann\Vimo)"},
        JoinCase{R"(C:\a\\.\b)", R"(.\c)", R"(C:\a\b\c)"}, JoinCase{R"(\)", R"(\x)", R"(\x)"},
        JoinCase{"a/", "/b", R"(a\b)"},
        // ".." removes the element before it, never the root
        JoinCase{R"(C:\a\b)", R"(..\c)", R"(C:\a\c)"}, JoinCase{R"(C:\)", R"(..\c)", R"(C:\c)"},
        JoinCase{R"(\\server\share)", R"(..\c)", R"(\\server\share\c)"},
        JoinCase{"..", "Vimo", R"(..\Vimo)"}, JoinCase{R"(a\..)", "..", ".."},
        JoinCase{"a", "..", "."},
        // names with dots and spaces stay whole
        JoinCase{R"(C:\Program Files (x86))", R"(Google\Chrome\Application\chrome.exe)",
                 R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)"},
        JoinCase{R"(C:\a...b)", "c.", R"(C:\a...b\c.)"}));

TEST(PathTests, IsAbsolutePath) {
    // Absolute takes a drive letter, a colon and a separator, or exactly two separators and a
    // server name. Either kind of slash will do.
    const std::string_view absolute[] = {R"(C:\x)", "c:/x", R"(\\server\share)", R"(\\?\C:\x)",
                                         "//server/share"};
    // C: and C:x depend on the current folder of the drive, and \x on the current drive. The
    // others miss by a detail: a digit or two letters before the colon, no server name, or a third
    // leading separator.
    const std::string_view relative[] = {"",        "C:",       "C:x",     R"(\x)", R"(x\y)",
                                         R"(1:\x)", R"(CC:\x)", R"(\\\x)", R"(\\)", "///x"};
    for (const auto path : absolute) EXPECT_TRUE(isAbsolutePath(path)) << path;
    for (const auto path : relative) EXPECT_FALSE(isAbsolutePath(path)) << path;
}

}  // namespace
}  // namespace vimo::platform
