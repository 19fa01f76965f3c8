// Composing a Windows command line that CommandLineToArgvW and the C runtime split back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vimo::platform {

// Writes one element so that CommandLineToArgvW reads it back unchanged. Only the space and
// the tab cause wrapping in double quotes; a line break alone does not.
std::string quoteArgument(std::string_view element);

// The program as named, then each argument, all quoted and separated by single spaces.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace vimo::platform
