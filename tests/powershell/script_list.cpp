#include "script_list.h"

#include "text/utf8.h"
#include "workspace/prompt.h"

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

std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The launcher's script for `domain` with its prompt literal quoted wrongly: `from` turned
// into `to` throughout the literal.
std::string brokenScript(std::string_view domain, std::string_view from, std::string_view to) {
    const auto literal = quotePowerShellString(promptText(domain));
    auto script = dialogScript(domain);
    script.replace(script.find(literal), literal.size(), replacedAll(literal, from, to));
    return script;
}

struct Fault {
    std::string_view description;
    std::string_view domain;
    std::string_view from;
    std::string_view to;
};

// Each is a mistake a quoting function could make; the check must catch every one.
constexpr Fault faults[] = {
    {"a $ left unescaped", "$env:PATH", "`$", "$"},
    {"a $( left unescaped", "$(calc)", "`$", "$"},
    {"a lone \" left unescaped", "a\"b", "`\"", "\""},
    {"a lone U+201D left unescaped", "q\xE2\x80\x9Dx", "`\xE2\x80\x9D", "\xE2\x80\x9D"},
    {"a backtick left unescaped", "x`n", "``", "`"},
    {"ESC written as `e, which 5.1 lacks", "a\x1B!", "\x1B", "`e"},
    {"a letter written as `u{...}, which 5.1 lacks", "\xC3\xA9", "\xC3\xA9", "`u{e9}"},
};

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

std::vector<DialogScriptCase> brokenOnPurpose() {
    std::vector<DialogScriptCase> cases;
    for (const auto& fault : faults) {
        cases.push_back(
            {"broken on purpose: " + std::string(fault.description), std::string(fault.domain),
             brokenScript(fault.domain, fault.from, fault.to), std::string(fault.description)});
    }
    return cases;
}

}  // namespace vimo::test
