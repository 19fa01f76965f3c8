// Reading a Windows command line back into its elements, the way a started program does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vimo::test {

// Splits `line` (UTF-8 bytes) by the CommandLineToArgvW rules. The first element, the
// program, is read up to the first blank, or, when it begins with a double quote, up to the
// next double quote, with no backslash processing. Every later element follows the
// backslash and quote rules; "" inside quotes is the post-2008 runtime behaviour: a literal
// quote, and the element stays quoted.
std::vector<std::string> parseCommandLine(std::string_view line);

}  // namespace vimo::test
