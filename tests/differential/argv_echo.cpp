// Hands back, on standard output, the command line it was started with and the arguments its
// C runtime's start-up code split it into for wmain. The frame leaves no room for doubt:
//   "VIMOARGV", the command line, the number of arguments, each argument, "END."
// where a text is its length in UTF-16 units (32 bits, little-endian) and then those units
// (16 bits each, little-endian), exactly as received.
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

void appendNumber(std::string& out, std::uint32_t number) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((number >> shift) & 0xFF);
}

void appendText(std::string& out, const wchar_t* text) {
    const std::wstring_view units(text);
    appendNumber(out, static_cast<std::uint32_t>(units.size()));
    for (const wchar_t unit : units) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>((unit >> 8) & 0xFF);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::string out = "VIMOARGV";
    appendText(out, GetCommandLineW());
    appendNumber(out, static_cast<std::uint32_t>(argc));
    for (int i = 0; i < argc; ++i) appendText(out, argv[i]);
    out += "END.";

    // WriteFile, not the C runtime's streams, which would translate line ends.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t offset = 0;
    while (offset < out.size()) {
        DWORD written = 0;
        if (!WriteFile(output, out.data() + offset, static_cast<DWORD>(out.size() - offset),
                       &written, nullptr) ||
            written == 0) {
            return 1;
        }
        offset += written;
    }
    return 0;
}
