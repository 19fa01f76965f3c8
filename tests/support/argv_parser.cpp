/*
 * Splits a command line in one left-to-right pass: a single cursor moves over a view of the line,
 * and each read method leaves it just past what it consumed. The program element comes first,
 * under its own rule, then blanks and arguments alternate until the end. The reader holds only a
 * view, so the line's bytes must outlive it.
 */
#include "argv_parser.h"

namespace vimo::test {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

class CommandLineReader {
public:
    explicit CommandLineReader(std::string_view line) : line_(line) {}

    bool atEnd() const { return position_ >= line_.size(); }

    void skipBlanks() {
        while (!atEnd() && isBlank(current())) ++position_;
    }

    std::string readProgram() {
        const bool quoted = !atEnd() && current() == '"';
        if (quoted) ++position_;
        const auto start = position_;
        while (!atEnd() && (quoted ? current() != '"' : !isBlank(current()))) ++position_;
        std::string program(line_.substr(start, position_ - start));
        // The next element begins right after the closing quote, even without a blank.
        if (quoted && !atEnd()) ++position_;
        return program;
    }

    std::string readArgument() {
        std::string argument;
        // Quoting starts afresh for each element and may open in its middle: d"e f"g gives "de
        // fg". A quote never closed takes in the rest of the line, blanks included.
        bool quoted = false;
        while (!atEnd() && (quoted || !isBlank(current()))) {
            if (current() == '\\') {
                readBackslashes(argument);
            } else if (current() == '"') {
                readQuote(argument, quoted);
            } else {
                argument += current();
                ++position_;
            }
        }
        return argument;
    }

private:
    char current() const { return line_[position_]; }

    bool nextIsQuote() const { return position_ + 1 < line_.size() && line_[position_ + 1] == '"'; }

    // Before a double quote, 2n backslashes give n and leave the quote to act; 2n+1 give n and
    // a literal quote. Anywhere else backslashes are literal.
    void readBackslashes(std::string& argument) {
        std::size_t count = 0;
        while (!atEnd() && current() == '\\') {
            ++count;
            ++position_;
        }
        if (atEnd() || current() != '"') {
            argument.append(count, '\\');
            return;
        }
        // For \\\" the count is 3: one backslash and a literal quote are appended. For \\" it is
        // 2: one backslash, and the cursor stays on the quote so that readArgument passes it to
        // readQuote.
        argument.append(count / 2, '\\');
        if (count % 2 == 1) {
            argument += '"';
            ++position_;
        }
    }

    void readQuote(std::string& argument, bool& quoted) {
        if (quoted && nextIsQuote()) {
            argument += '"';
            position_ += 2;
            return;
        }
        quoted = !quoted;
        ++position_;
    }

    std::string_view line_;
    std::size_t position_ = 0;
};

}  // namespace

std::vector<std::string> parseCommandLine(std::string_view line) {
    CommandLineReader reader(line);
    std::vector<std::string> elements{reader.readProgram()};
    reader.skipBlanks();
    while (!reader.atEnd()) {
        // An element written as "" adds an empty string here, so empty arguments are kept.
        elements.push_back(reader.readArgument());
        reader.skipBlanks();
    }
    return elements;
}

}  // namespace vimo::test
