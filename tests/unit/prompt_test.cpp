/*
 * Checks the text of the workspace prompt and its way into a PowerShell dialog. The first tests
 * fix the prompt, the script and the arguments word for word. The round trip then builds a real
 * command line, parses it back and evaluates the prompt literal, to show that a base domain
 * arrives unchanged whatever characters it holds. The last tests check the evaluator and the
 * literal extractor that this proof relies on.
 */
#include "workspace/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "argv_parser.h"
#include "hostile_domains.h"
#include "platform/command_line.h"
#include "powershell_literal.h"

namespace vimo {
namespace {

using test::dialogPromptLiteral;
using test::evaluatePowerShellStringLiteral;
using test::parseCommandLine;

TEST(PromptText, IsFiveLinesSeparatedByCrLf) {
    EXPECT_EQ(promptText("vimo.example.com"),
              "Which Vimo workspace?\r\n"
              "\r\n"
              "The first part of your address - if you use dorun.vimo.example.com, enter dorun.\r\n"
              "\r\n"
              "Leave it blank to sign in from the start.");
}

TEST(PromptText, InsertsTheDomainUninterpreted) {
    // Looks like format directives and an escape; the backslash and n are two characters here.
    // Finding them unaltered shows that the domain is inserted as plain text.
    const auto text = promptText("%s%d\\n");
    EXPECT_NE(text.find("dorun.%s%d\\n, enter"), std::string::npos);
}

TEST(DialogScript, WrapsTheQuotedPromptForAPlainDomain) {
    // Line breaks appear as `r`n escapes, which keeps the script on a single line.
    EXPECT_EQ(dialogScript("vimo.example.com"),
              "Add-Type -AssemblyName Microsoft.VisualBasic; "
              "$slug = [Microsoft.VisualBasic.Interaction]::InputBox("
              "\"Which Vimo workspace?`r`n`r`nThe first part of your address - if you use "
              "dorun.vimo.example.com, enter dorun.`r`n`r`nLeave it blank to sign in from the "
              "start.\", 'Vimo', ''); Write-Output $slug");
}

TEST(PowerShellArguments, AreNoProfileCommandAndTheScript) {
    EXPECT_EQ(powerShellArguments("a.b"),
              (std::vector<std::string>{"-NoProfile", "-Command", dialogScript("a.b")}));
}

TEST(QuotePowerShellString, EscapesEveryCharacterThatCouldEndOrExpandTheString) {
    // Windows PowerShell also accepts the curly quotes U+201C to U+201E as double quotes, so they
    // need a backtick like the plain one. Single quotes, straight or curly, mean nothing inside a
    // double-quoted string and stay as they are.
    const struct {
        std::string_view text;
        std::string_view literal;
    } cases[] = {
        {"", R"("")"},
        {"plain 'single' \xE2\x80\x98x\xE2\x80\x9B",
         "\"plain 'single' \xE2\x80\x98x\xE2\x80\x9B\""},
        {"a\"b", R"("a`"b")"},
        {"\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x9E", "\"`\xE2\x80\x9C`\xE2\x80\x9D`\xE2\x80\x9E\""},
        {"$env:X $(1)", R"~("`$env:X `$(1)")~"},
        {"`e`", R"("``e``")"},
        {std::string_view("\r\n\0", 3), R"("`r`n`0")"},
        {"\xE2\x80", "\"\xE2\x80\""},  // a cut-off sequence passes through
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quotePowerShellString(c.text), c.literal) << c.text;
    }
}

// Runs the arguments for `baseDomain` through the command line the way powershell.exe gets
// them, and the prompt literal through the way PowerShell 5.1 reads it.
void expectRoundTrip(std::string_view baseDomain) {
    const auto arguments = powerShellArguments(baseDomain);
    const auto line = platform::buildCommandLine("powershell", arguments);
    // The length 3 is given because a plain C string would end before the NUL, leaving it out of
    // the search.
    EXPECT_EQ(line.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos);

    const auto argv = parseCommandLine(line);
    const auto script = dialogScript(baseDomain);
    // ASSERT leaves only this function, so the caller's loop still goes on to the next domain.
    ASSERT_EQ(argv, (std::vector<std::string>{"powershell", "-NoProfile", "-Command", script}));

    const auto literal = dialogPromptLiteral(script);
    // Must stop here on failure, since the next lines dereference the optional.
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->find_first_of(std::string_view("\r\n\0", 3)), std::string::npos);
    EXPECT_EQ(evaluatePowerShellStringLiteral(*literal), promptText(baseDomain));
}

TEST(PowerShellArguments, CarryAnyBaseDomainIntoThePromptExactly) {
    for (const auto domain : test::hostileDomains) {
        // Names the domain in each failure below, with unprintable bytes escaped.
        SCOPED_TRACE(testing::PrintToString(std::string(domain)));
        expectRoundTrip(domain);
    }
}

// The round trip is only as strict as the evaluator, so it must turn down what PowerShell
// would read differently.
TEST(EvaluatePowerShellStringLiteral, RejectsWhatWouldNotReadBackAsOneString) {
    // Among these are a bare $ that would expand, a quote that ends the string early, and "ab`",
    // whose last quote is escaped so that the string never closes.
    const std::string_view rejected[] = {
        R"("a$b")",     R"~("$(calc)")~", R"("a"b")", "\"a\xE2\x80\x9D b\"",
        R"("a" + "b")", R"("ab)",         R"("ab`")", R"('it's')",
        R"('ab)",       R"(ab)",          "",         R"("a`"b)",
    };
    for (const auto literal : rejected) {
        EXPECT_EQ(evaluatePowerShellStringLiteral(literal), std::nullopt) << literal;
    }
}

TEST(EvaluatePowerShellStringLiteral, ReadsTheFormsOfWindowsPowerShell) {
    // Windows PowerShell knows no `e or `u{...} escape, so the backtick just falls away: `e gives
    // e. In single quotes only a doubled quote is special. Some literals are split in two because
    // a hex escape would swallow a following a or b as another digit.
    const struct {
        std::string_view literal;
        std::string_view value;
    } cases[] = {
        {R"("")", ""},
        {R"("a""b")", "a\"b"},
        {"\xE2\x80\x9C"
         "a\xE2\x80\x9D\"b\"",
         "a\"b"},
        {"\"a`\xE2\x80\x9C\"", "a\xE2\x80\x9C"},
        {R"("`0`a`b`f`n`r`t`v")", std::string_view("\0\a\b\f\n\r\t\v", 8)},
        {R"("`e`u{41}`$`q``")", "eu{41}$q`"},
        {R"('a''b`n$x"')", "a'b`n$x\""},
        {"\xE2\x80\x98"
         "a\xE2\x80\x9B'b'",
         "a'b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluatePowerShellStringLiteral(c.literal), std::string(c.value)) << c.literal;
    }
}

TEST(DialogPromptLiteral, TakesTheSlotBetweenTheKnownEnds) {
    EXPECT_EQ(dialogPromptLiteral(dialogScript("d")), quotePowerShellString(promptText("d")));
    // Without the script text expected around the literal there is nothing to return, even though
    // a quoted string is present.
    EXPECT_EQ(dialogPromptLiteral("InputBox(\"x\")"), std::nullopt);
}

}  // namespace
}  // namespace vimo
