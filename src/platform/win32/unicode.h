// Conversions at the Win32 boundary: UTF-8 inside, UTF-16 for the system.
#pragma once

#include <string>
#include <string_view>

namespace vimo::platform {

// Invalid UTF-8 becomes U+FFFD.
std::wstring toWide(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);

}  // namespace vimo::platform
