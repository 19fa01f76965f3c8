// The PowerShell literal: for any text, it evaluates back to that text and expands nothing
// (the evaluator refuses an unescaped "$"); and the dialog script carries its prompt intact
// whatever the base domain holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "powershell_literal.h"
#include "workspace/prompt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vimo::fuzz::check;
    const auto text = vimo::fuzz::asText(data, size);

    const std::string literal = vimo::quotePowerShellString(text);
    const std::optional<std::string> value = vimo::test::evaluatePowerShellStringLiteral(literal);
    check(value.has_value(), "one whole literal that expands nothing");
    check(*value == text, "the literal evaluates to its text");

    const std::string script = vimo::dialogScript(text);
    const auto promptLiteral = vimo::test::dialogPromptLiteral(script);
    check(promptLiteral.has_value(), "the dialog script keeps its shape");
    const auto prompt = vimo::test::evaluatePowerShellStringLiteral(*promptLiteral);
    check(prompt.has_value() && *prompt == vimo::promptText(text),
          "the dialog script's prompt evaluates to the prompt text");
    return 0;
}
