// Command-line quoting: any program and arguments, written with buildCommandLine, read back
// by the CommandLineToArgvW rules as the very same elements.
//
// The input is the elements separated by NUL bytes, the program first; so no element holds a
// NUL, which no command line can carry anyway. The program is read back up to the next blank
// or quote with no escapes, so it is taken for what it is, the path of a file: one that holds
// no double quote and does not end in a backslash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "argv_parser.h"
#include "fuzz_check.h"
#include "platform/command_line.h"

namespace {

std::vector<std::string> splitAtNul(std::string_view input) {
    std::vector<std::string> elements;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = input.find('\0', start);
        elements.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) return elements;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vimo::fuzz::check;
    std::vector<std::string> elements = splitAtNul(vimo::fuzz::asText(data, size));
    const std::string program = elements.front();
    if (program.find('"') != std::string::npos || program.ends_with('\\')) return -1;
    const std::vector<std::string> arguments(elements.begin() + 1, elements.end());

    const std::string line = vimo::platform::buildCommandLine(program, arguments);
    check(line.find('\0') == std::string::npos, "no NUL in the command line");
    check(vimo::test::parseCommandLine(line) == elements, "the elements read back unchanged");
    return 0;
}
