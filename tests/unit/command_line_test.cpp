/*
 * Tests quoting in two ways: against exact expected text, and by reading built command lines back
 * with the parser from the test support code. The exact cases pin the form, such as leaving out
 * needless quotes; the round trips pin the meaning. The parser has its own tests against fixed
 * readings, since a mistake shared by both sides would pass a round trip unseen.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "argv_parser.h"

namespace vimo::platform {
namespace {

using test::parseCommandLine;
using Strings = std::vector<std::string>;

TEST(QuoteArgument, WritesEachElementSoItReadsBackUnchanged) {
    const struct {
        std::string_view element;
        std::string_view quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain", "plain"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {R"(a"b)", R"(a\"b)"},
        {R"(a "b)", R"("a \"b")"},
        {R"(")", R"(\")"},
        {R"(a\b\\c)", R"(a\b\\c)"},
        {R"(a \b\\c)", R"("a \b\\c")"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b c)", R"("a\\\\\"b c")"},
        {R"(a\)", R"(a\)"},
        {R"(a b\)", R"("a b\\")"},
        {R"(a b\\)", R"("a b\\\\")"},
        {"a\nb", "a\nb"},
        {"a\r\nb\\", "a\r\nb\\"},
        {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
         R"("C:\Program Files\Google\Chrome\Application\chrome.exe")"},
        {R"(--user-data-dir=C:\Users\A B\AppData\Roaming\Vimo\profile)",
         R"("--user-data-dir=C:\Users\A B\AppData\Roaming\Vimo\profile")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoteArgument(c.element), c.quoted) << c.element;
    }
}

// The empty argument must appear as "", or it would vanish between two spaces and shift those
// after it. With no arguments there is no trailing space.
TEST(BuildCommandLine, SeparatesTheQuotedElementsWithSingleSpaces) {
    EXPECT_EQ(buildCommandLine("powershell", {}), "powershell");
    EXPECT_EQ(buildCommandLine(R"(C:\Program Files\x.exe)", {"a b", "", R"(c\)", R"(d"e)"}),
              R"("C:\Program Files\x.exe" "a b" "" c\ d\"e)");
}

// The program is read back without backslash processing, so its backslashes must arrive unescaped.
// The extra "x" shows that the program element ends where it should.
TEST(BuildCommandLine, KeepsAProgramPathReadableByTheProgramNameRule) {
    const std::string_view programs[] = {"chrome", R"(C:\Program Files\A\b.exe)", R"(C:\x\y.exe)",
                                         R"(\\server\share\a b\c.exe)"};
    for (const auto program : programs) {
        EXPECT_EQ(parseCommandLine(buildCommandLine(program, {"x"})),
                  (Strings{std::string(program), "x"}));
    }
}

// The parser is the judge of every round trip, so it is held to known readings first.
TEST(ParseCommandLine, FollowsTheRuntimeRulesForArguments) {
    const struct {
        std::string_view arguments;
        Strings expected;
    } cases[] = {
        {R"("a b c" d e)", {"a b c", "d", "e"}},
        {R"("ab\"c" "\\" d)", {R"(ab"c)", R"(\)", "d"}},
        {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},
        {R"("" "")", {"", ""}},
        {"\t a \t b\t", {"a", "b"}},
        {"a\nb \"c", {"a\nb", "c"}},
    };
    // The first element follows the program rule, so "p" goes in front to bring the tested text
    // under the argument rules. In a"b"" c d the doubled quote gives one literal quote and quoting
    // goes on, so the blanks up to the end belong to the same element.
    for (const auto& c : cases) {
        Strings expected{"p"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(parseCommandLine("p " + std::string(c.arguments)), expected) << c.arguments;
    }
}

// In the first case the backslash before the quote does not escape it: the program ends there and
// x starts at once. In the second the program is unquoted, so a quote inside it is an ordinary
// character.
TEST(ParseCommandLine, ReadsTheProgramWithoutBackslashRules) {
    EXPECT_EQ(parseCommandLine(R"("C:\a b\"x y)"), (Strings{R"(C:\a b\)", "x", "y"}));
    EXPECT_EQ(parseCommandLine(R"(C:\a\"b c)"), (Strings{R"(C:\a\"b)", "c"}));
    EXPECT_EQ(parseCommandLine(R"("a b"c)"), (Strings{"a b", "c"}));
    EXPECT_EQ(parseCommandLine("p"), (Strings{"p"}));
}

// Many generated elements, made of the characters the rules treat specially, survive
// quoting and parsing.
TEST(BuildCommandLine, RoundTripsGeneratedArguments) {
    // Multi-byte characters are added whole, so every generated element is valid UTF-8.
    const std::string_view alphabet[] = {" ", "\t", "\"",       "\\",          "a",
                                         "b", "\n", "\xC3\xA9", "\xE6\x97\xA5"};
    // The fixed seed, and a plain remainder instead of a library distribution, give the same
    // sequence on every run, so a failing line can be reproduced.
    std::mt19937 random(20240611);
    const auto below = [&](std::size_t bound) { return random() % bound; };
    for (int line = 0; line < 2000; ++line) {
        Strings arguments(1 + below(4));
        for (auto& argument : arguments) {
            // Lengths run from 0 to 8 pieces, so empty elements occur too.
            for (auto length = below(9); length > 0; --length) {
                argument += alphabet[below(std::size(alphabet))];
            }
        }
        Strings expected{"p"};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        ASSERT_EQ(parseCommandLine(buildCommandLine("p", arguments)), expected)
            << buildCommandLine("p", arguments);
    }
}

}  // namespace
}  // namespace vimo::platform
