// Conversions at the Win32 boundary: UTF-8 inside, UTF-16 for the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vimo::platform {

// Invalid UTF-8 becomes U+FFFD. Nothing when the text cannot be converted at all (it is too
// long for the system's conversion, or memory runs out).
std::optional<std::wstring> toWide(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);

}  // namespace vimo::platform
