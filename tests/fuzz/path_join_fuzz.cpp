// The path join of any two elements: only backslashes, no repeated separator and no "."
// element after the prefix. The join keeps a UNC or device prefix ("\\server\share",
// "\\.\pipe", "\\?\C:") as it is, so its server and share may be "." or "?".
//
// The input is the two elements separated by the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/path_join.h"

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool startsWithTwoSeparators(std::string_view path) {
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

// The path after the UNC prefix: "\\", the server (or the "." or "?" of a device path), a
// backslash and the share.
std::string_view withoutUncPrefix(std::string_view path) {
    path.remove_prefix(2);
    for (int part = 0; part < 2; ++part) {
        if (part > 0 && !path.empty()) path.remove_prefix(1);
        path = path.substr(std::min(path.find('\\'), path.size()));
    }
    return path;
}

bool hasDotElement(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('\\', start), path.size());
        if (path.substr(start, end - start) == ".") return true;
        start = end + 1;
    }
    return false;
}

void checkCleanPath(std::string_view joined, std::string_view source) {
    using vimo::fuzz::check;
    check(joined.find('/') == std::string_view::npos, "only backslashes");
    std::string_view rest = joined;
    if (joined.starts_with("\\\\")) {
        check(startsWithTwoSeparators(source), "a leading \\\\ only from a UNC or device path");
        rest = withoutUncPrefix(joined);
    }
    check(rest.find("\\\\") == std::string_view::npos, "no repeated separator");
    check(!hasDotElement(rest) || joined == ".", "no \".\" element");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = vimo::fuzz::asText(data, size);
    const std::size_t nul = std::min(input.find('\0'), input.size());
    const std::string_view first = input.substr(0, nul);
    const std::string_view second = input.substr(std::min(nul + 1, input.size()));

    const std::string joined = vimo::platform::joinPath(first, second);
    checkCleanPath(joined, first.empty() ? second : first);
    const std::string cleaned = vimo::platform::cleanPath(input.substr(0, nul));
    checkCleanPath(cleaned, first);
    return 0;
}
