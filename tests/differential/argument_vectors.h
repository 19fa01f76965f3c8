// Random argument vectors made to trip up command-line quoting: blanks, tabs, double quotes,
// runs of backslashes before quotes and at the end, line breaks and other control characters,
// empty elements, non-ASCII and non-BMP text. Everything is valid UTF-8 without NUL, as the
// launcher's arguments are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::differential {

// splitmix64: the same numbers for the same seed on any compiler, unlike the standard
// library's distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // A number in [0, bound); bound > 0.
    std::uint32_t below(std::uint32_t bound);
    bool percent(std::uint32_t chance) { return below(100) < chance; }

private:
    std::uint64_t state_;
};

// One vector; a few in a hundred are long enough to come near the command-line limit.
std::vector<std::string> randomArgumentVector(Random& random);

// UTF-8 text as a C-like literal that shows every blank, control and non-ASCII character:
// "a\tb\u{1F600}\\\"".
std::string escapedForDisplay(std::string_view utf8);
std::string escapedForDisplay(std::wstring_view utf16);

// ["first", "", "third"]
std::string vectorForDisplay(const std::vector<std::string>& vector);

}  // namespace vimo::differential
