#include "powershell_literal.h"

#include <algorithm>

namespace vimo::test {
namespace {

// The length in bytes of the quote that begins at `position`, or 0 when none does. The
// typographic quotes are E2 80 followed by one byte from `lastBytes`.
std::size_t quoteLengthAt(std::string_view text, std::size_t position, char asciiQuote,
                          std::string_view lastBytes) {
    if (position >= text.size()) return 0;
    if (text[position] == asciiQuote) return 1;
    if (text.size() - position < 3 || text[position] != '\xE2' || text[position + 1] != '\x80') {
        return 0;
    }
    return lastBytes.find(text[position + 2]) == std::string_view::npos ? 0 : 3;
}

std::size_t doubleQuoteLengthAt(std::string_view text, std::size_t position) {
    return quoteLengthAt(text, position, '"', "\x9C\x9D\x9E");
}

std::size_t singleQuoteLengthAt(std::string_view text, std::size_t position) {
    return quoteLengthAt(text, position, '\'', "\x98\x99\x9A\x9B");
}

using QuoteLength = std::size_t (*)(std::string_view, std::size_t);

// The control character that a backtick escape letter stands for, or the letter itself.
char escapedCharacter(char c) {
    switch (c) {
        case '0':
            return '\0';
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'v':
            return '\v';
        default:
            return c;
    }
}

enum class QuoteKind { doubled, closing };

// Reads a literal whose quotes are recognised by `quoteLength`.
class LiteralReader {
public:
    LiteralReader(std::string_view literal, QuoteLength quoteLength)
        : literal_(literal), quoteLength_(quoteLength) {}

    // Steps over the opening quote; false when there is none.
    bool open() {
        position_ = quoteLength_(literal_, 0);
        return position_ != 0;
    }

    bool atEnd() const { return position_ >= literal_.size(); }
    bool atQuote() const { return quoteLength_(literal_, position_) != 0; }
    char current() const { return literal_[position_]; }
    void skip() { ++position_; }

    // At a quote: two in a row append the second; one alone is the closing quote.
    QuoteKind readQuote(std::string& value) {
        const auto first = quoteLength_(literal_, position_);
        const auto second = quoteLength_(literal_, position_ + first);
        value += literal_.substr(position_ + first, second);
        position_ += first + second;
        return second == 0 ? QuoteKind::closing : QuoteKind::doubled;
    }

    // Appends the character here, a whole typographic quote when one is here.
    void copyCharacter(std::string& value) {
        const auto length = std::max<std::size_t>(quoteLength_(literal_, position_), 1);
        value += literal_.substr(position_, length);
        position_ += length;
    }

    // The value read so far, provided the closing quote ended the whole input.
    std::optional<std::string> finish(std::string value) const {
        if (!atEnd()) return std::nullopt;
        return value;
    }

private:
    std::string_view literal_;
    QuoteLength quoteLength_;
    std::size_t position_ = 0;
};

// After a backtick: an escape letter, or any other character standing for itself.
void readEscape(LiteralReader& reader, std::string& value) {
    if (reader.atQuote()) {
        reader.copyCharacter(value);
        return;
    }
    value += escapedCharacter(reader.current());
    reader.skip();
}

std::optional<std::string> evaluateDoubleQuoted(std::string_view literal) {
    LiteralReader reader(literal, doubleQuoteLengthAt);
    if (!reader.open()) return std::nullopt;
    std::string value;
    while (!reader.atEnd()) {
        if (reader.atQuote()) {
            if (reader.readQuote(value) == QuoteKind::closing) return reader.finish(value);
        } else if (reader.current() == '$') {
            return std::nullopt;
        } else if (reader.current() == '`') {
            reader.skip();
            if (reader.atEnd()) return std::nullopt;
            readEscape(reader, value);
        } else {
            reader.copyCharacter(value);
        }
    }
    return std::nullopt;  // no closing quote
}

std::optional<std::string> evaluateSingleQuoted(std::string_view literal) {
    LiteralReader reader(literal, singleQuoteLengthAt);
    if (!reader.open()) return std::nullopt;
    std::string value;
    while (!reader.atEnd()) {
        if (!reader.atQuote()) {
            reader.copyCharacter(value);
        } else if (reader.readQuote(value) == QuoteKind::closing) {
            return reader.finish(value);
        }
    }
    return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<std::string> evaluatePowerShellStringLiteral(std::string_view literal) {
    if (doubleQuoteLengthAt(literal, 0) != 0) return evaluateDoubleQuoted(literal);
    if (singleQuoteLengthAt(literal, 0) != 0) return evaluateSingleQuoted(literal);
    return std::nullopt;
}

std::optional<std::string_view> dialogPromptLiteral(std::string_view script) {
    if (script.size() < dialogScriptPrefix.size() + dialogScriptSuffix.size() ||
        !script.starts_with(dialogScriptPrefix) || !script.ends_with(dialogScriptSuffix)) {
        return std::nullopt;
    }
    return script.substr(dialogScriptPrefix.size(),
                         script.size() - dialogScriptPrefix.size() - dialogScriptSuffix.size());
}

}  // namespace vimo::test
