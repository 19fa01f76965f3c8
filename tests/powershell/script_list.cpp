#include "script_list.h"

#include "text/utf8.h"

namespace vimo::test {
namespace {

void appendUnit(std::string& out, unsigned unit) {
    const char* digits = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

void appendCharacter(std::string& out, char32_t character) {
    if (character == U'"' || character == U'\\') {
        out += '\\';
        out += static_cast<char>(character);
    } else if (character >= 0x20 && character < 0x7F) {
        out += static_cast<char>(character);
    } else if (character < 0x10000) {
        appendUnit(out, static_cast<unsigned>(character));
    } else {
        const auto offset = static_cast<unsigned>(character - 0x10000);
        appendUnit(out, 0xD800 + (offset >> 10));
        appendUnit(out, 0xDC00 + (offset & 0x3FF));
    }
}

}  // namespace

std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (std::size_t position = 0; position < utf8.size();) {
        const auto decoded = text::decodeCharacterAt(utf8, position);
        appendCharacter(out, decoded.character);
        position += decoded.length;
    }
    out += '"';
    return out;
}

void writeCase(std::ostream& out, const DialogScriptCase& entry) {
    out << "{\"name\":" << jsonString(entry.name) << ",\"domain\":" << jsonString(entry.domain)
        << ",\"script\":" << jsonString(entry.script) << ",\"fault\":" << jsonString(entry.fault)
        << "}\n";
}

}  // namespace vimo::test
