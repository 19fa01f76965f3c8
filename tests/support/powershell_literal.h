// Evaluating a PowerShell string literal the way Windows PowerShell 5.1 reads it in a script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vimo::test {

// The value of `literal` (UTF-8 bytes), which must be one whole string literal and nothing
// else; std::nullopt when it is not one.
//
// Double-quoted: opened and closed by any of " U+201C U+201D U+201E; two of them in a row
// inside stand for the second; a backtick gives `0 `a `b `f `n `r `t `v as control
// characters and any other character as itself (so `e is "e": 5.1 has no `e or `u{...}).
// An unescaped "$" counts as an error, since it could expand a variable or subexpression.
//
// Single-quoted: opened and closed by any of ' U+2018 U+2019 U+201A U+201B; two of them in a
// row inside stand for the second; nothing else is special.
std::optional<std::string> evaluatePowerShellStringLiteral(std::string_view literal);

// The dialog script around its prompt literal.
inline constexpr std::string_view dialogScriptPrefix =
    "Add-Type -AssemblyName Microsoft.VisualBasic; "
    "$slug = [Microsoft.VisualBasic.Interaction]::InputBox(";
inline constexpr std::string_view dialogScriptSuffix = ", 'Vimo', ''); Write-Output $slug";

// The prompt literal of a dialog script: what lies between the prefix and the suffix, or
// std::nullopt when the script does not have that shape.
std::optional<std::string_view> dialogPromptLiteral(std::string_view script);

}  // namespace vimo::test
