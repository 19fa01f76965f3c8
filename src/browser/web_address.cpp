#include "browser/web_address.h"

#include <algorithm>

namespace vimo {
namespace {

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(), [](char p, char c) {
               return p == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
}

}  // namespace

bool isWebAddress(std::string_view address) {
    return startsWithIgnoringAsciiCase(address, "https://") ||
           startsWithIgnoringAsciiCase(address, "http://");
}

}  // namespace vimo
