// Slug normalisation done step by step, the slow and obvious way, to check the real one against.
#pragma once

#include <string>
#include <string_view>

namespace vimo::test {

// True when every byte of `text` is a slug character: a-z, 0-9 or "-".
bool isSlugText(std::string_view text);

// The six steps done literally, on a lower-cased copy of the whole answer: lower-case, trim
// white space, drop "https://", then "http://", cut at the first "/" or ".", keep only slug
// characters.
std::string slugByLiteralSteps(std::string_view answer);

}  // namespace vimo::test
