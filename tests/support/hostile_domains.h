// Service domains chosen to break any careless quoting on the way into the dialog script:
// quotes of every kind PowerShell knows, backticks, "$", line breaks, NUL, backslashes before
// quotes, blanks, and bytes that are no UTF-8.
#pragma once

#include <string_view>

namespace vimo::test {

inline constexpr std::string_view hostileDomains[] = {
    "vimo.example.com",
    "it's.example.com",
    "\xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9Aq\xE2\x80\x9B",
    "a\"b",
    "\"",
    "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x9Eq",
    "\xE2\x80\x9C\xE2\x80\x9C",
    "x`",
    "`e",
    "`u{41}",
    "`n",
    "$env:PATH",
    "$(calc)",
    "${x}",
    "$",
    "a\rb",
    "a\nb",
    "a\r\nb",
    "\\\"",
    "x\\",
    "\\\\",
    "a b\tc",
    "\t",
    "\xC3\xA9.\xE6\x97\xA5\xE6\x9C\xAC",
    "#x",
    "a;b",
    "--%",
    std::string_view("a\0b", 3),
    "\xFF\xE2\x80",
    "",
};

}  // namespace vimo::test
