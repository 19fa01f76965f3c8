/*
 * Each conversion calls the system twice, first to measure and then to fill a string of exactly
 * that length.
 */
#include "platform/win32/unicode.h"

#include <windows.h>

#include <climits>
#include <new>

namespace vimo::platform {

std::optional<std::wstring> toWide(std::string_view text) {
    // The system call rejects a size of zero, and its result of 0 would be taken for a failure
    // below.
    if (text.empty()) return std::wstring();
    if (text.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(text.size());
    // An explicit size keeps embedded NULs and adds no terminator to the count: the two bytes C3
    // A9 give a length of 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return std::nullopt;
    try {
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        if (MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length) != length) {
            return std::nullopt;
        }
        return wide;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::string toUtf8(std::wstring_view text) {
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

}  // namespace vimo::platform
