#include "platform/command_line.h"

namespace vimo::platform {

std::string quoteArgument(std::string_view element) {
    if (element.empty()) return "\"\"";
    const bool wrap = element.find_first_of(" \t") != std::string_view::npos;
    if (!wrap && element.find_first_of("\"\\") == std::string_view::npos) {
        return std::string(element);
    }
    std::string quoted;
    quoted.reserve(element.size() + 8);
    if (wrap) quoted += '"';
    std::size_t backslashes = 0;
    for (const char c : element) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only right before a double quote.
        const std::size_t written = c == '"' ? backslashes * 2 + 1 : backslashes;
        quoted.append(written, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(wrap ? backslashes * 2 : backslashes, '\\');
    if (wrap) quoted += '"';
    return quoted;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = quoteArgument(program);
    for (const auto& argument : arguments) {
        line += ' ';
        line += quoteArgument(argument);
    }
    return line;
}

}  // namespace vimo::platform
