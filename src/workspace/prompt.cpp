#include "workspace/prompt.h"

namespace vimo {
namespace {

constexpr std::string_view lineBreak = "\r\n";

constexpr std::string_view scriptBeforeText =
    "Add-Type -AssemblyName Microsoft.VisualBasic; "
    "$slug = [Microsoft.VisualBasic.Interaction]::InputBox(";
constexpr std::string_view scriptAfterText = ", 'Vimo', ''); Write-Output $slug";

// U+201C, U+201D and U+201E in UTF-8: PowerShell ends a double-quoted string at any of them,
// just as at the ASCII double quote.
bool isTypographicDoubleQuoteAt(std::string_view text, std::size_t position) {
    if (text.size() - position < 3) return false;
    const auto third = static_cast<unsigned char>(text[position + 2]);
    return text[position] == '\xE2' && text[position + 1] == '\x80' && third >= 0x9C &&
           third <= 0x9E;
}

// The backtick escape for a character that cannot stand for itself inside the string, or the
// empty text when it can.
std::string_view escapeFor(char c) {
    switch (c) {
        case '`':
            return "``";
        case '$':
            return "`$";
        case '"':
            return "`\"";
        case '\r':
            return "`r";
        case '\n':
            return "`n";
        case '\0':
            return "`0";
        default:
            return {};
    }
}

}  // namespace

std::string promptText(std::string_view baseDomain) {
    std::string text = "Which Vimo workspace?";
    text += lineBreak;
    text += lineBreak;
    text += "The first part of your address - if you use dorun.";
    text += baseDomain;
    text += ", enter dorun.";
    text += lineBreak;
    text += lineBreak;
    text += "Leave it blank to sign in from the start.";
    return text;
}

// The double-quoted form with backtick escapes. Every "$" is escaped, so no variable or
// subexpression can expand; every character that could end the string is escaped, so it ends
// only at the closing quote; CR, LF and NUL become `r, `n and `0, so none of them reaches the
// command line raw. A backtick is never put before a letter other than r and n, so no escape
// that Windows PowerShell 5.1 lacks (`e, `u{...}) is ever written.
std::string quotePowerShellString(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + text.size() / 4 + 2);
    literal += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isTypographicDoubleQuoteAt(text, i)) literal += '`';
        const auto escape = escapeFor(text[i]);
        if (escape.empty()) {
            literal += text[i];
        } else {
            literal += escape;
        }
    }
    literal += '"';
    return literal;
}

std::string dialogScript(std::string_view baseDomain) {
    std::string script(scriptBeforeText);
    script += quotePowerShellString(promptText(baseDomain));
    script += scriptAfterText;
    return script;
}

std::vector<std::string> powerShellArguments(std::string_view baseDomain) {
    return {"-NoProfile", "-Command", dialogScript(baseDomain)};
}

}  // namespace vimo
