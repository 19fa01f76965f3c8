/*
 * Builds random argument vectors and renders vectors and strings as escaped text.
 * randomArgumentVector chooses how many elements to make, randomElement chooses a shape for an
 * element, and appendToken supplies the pieces of a mixed one. They share one Random by reference,
 * so adding, removing or reordering a draw changes what a given seed yields from that point on.
 * The display functions decode UTF-8 or UTF-16 to code points and hand these to appendEscaped, so
 * the same valid text prints alike from either encoding.
 */
#include "argument_vectors.h"

#include <array>

namespace vimo::differential {
namespace {

// Expects a code point that is no surrogate, since a surrogate would come out as three bytes that
// are not valid UTF-8. U+00E9 takes the second branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
void appendUtf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Characters that look like blanks or line ends to someone, or sit at encoding edges.
constexpr std::array<char32_t, 22> chosenCharacters{
    0xA0, 0x85,  0x2028, 0x2029, 0x3000, 0x200B, 0xFEFF,  0xFFFD,  0xFFFF,  0xE000,   0xE9,
    0xDF, 0x3A9, 0x436,  0x4E2D, 0xFF02, 0xFF3C, 0x10000, 0x1F600, 0x1D11E, 0x10FFFF, 0x20000};

// Printable ASCII without the blank, the double quote and the backslash, which come as tokens
// of their own; '*' and '?' show whether the runtime expands wildcards.
char plainCharacter(Random& random) {
    static constexpr std::string_view plain = "abcxyzABCXYZ0189!#$%&'()*+,-./:;<=>?@[]^_`{|}~";
    return plain[random.below(static_cast<std::uint32_t>(plain.size()))];
}

char32_t randomBmpCharacter(Random& random) {
    for (;;) {
        // The sum covers 0x80 to 0xFFFF. Surrogates are drawn again because they have no valid
        // UTF-8 form.
        const char32_t c = 0x80 + random.below(0x10000 - 0x80);
        if (c < 0xD800 || c > 0xDFFF) return c;
    }
}

// The largest draw is 0xFFFFF, which gives 0x10FFFF, the last code point there is.
char32_t randomSupplementaryCharacter(Random& random) { return 0x10000 + random.below(0x100000); }

// Appends at least one backslash: up to 8 as a rule, up to 40 in about a fifth of the calls.
void appendBackslashes(std::string& element, Random& random) {
    element.append(1 + random.below(random.percent(20) ? 40 : 8), '\\');
}

void appendToken(std::string& element, Random& random) {
    // The bounds below are cumulative, so a kind's share is the distance to the bound before it:
    // 28 in 100 are plain characters, 10 blanks, 5 tabs, and the final branch takes the remaining
    // 8.
    const std::uint32_t kind = random.below(100);
    if (kind < 28) {
        element += plainCharacter(random);
    } else if (kind < 38) {
        element += ' ';
    } else if (kind < 43) {
        element += '\t';
    } else if (kind < 52) {
        element += '"';
    } else if (kind < 55) {
        element.append(2 + random.below(3), '"');
    } else if (kind < 65) {
        appendBackslashes(element, random);
        element += '"';
    } else if (kind < 74) {
        appendBackslashes(element, random);
    } else if (kind < 78) {
        static constexpr std::array<std::string_view, 3> lineEnds{"\n", "\r\n", "\r"};
        element += lineEnds[random.below(3)];
    } else if (kind < 80) {
        // Starts at 1 because a NUL would end the command line early. The control character is
        // drawn even when 0x7F then replaces it.
        const char control = static_cast<char>(1 + random.below(31));
        element += random.percent(10) ? '\x7f' : control;
    } else if (kind < 87) {
        appendUtf8(
            element,
            chosenCharacters[random.below(static_cast<std::uint32_t>(chosenCharacters.size()))]);
    } else if (kind < 92) {
        appendUtf8(element, randomBmpCharacter(random));
    } else {
        appendUtf8(element, randomSupplementaryCharacter(random));
    }
}

// Besides mixed elements, this makes empty ones (8 in 100) and ones purely of blanks, tabs,
// backslashes or quotes. `maximumTokens` must be above zero, as it becomes the bound of a draw.
std::string randomElement(Random& random, std::uint32_t maximumTokens) {
    std::string element;
    const std::uint32_t shape = random.below(100);
    if (shape < 8) return element;
    if (shape < 12) {
        element.append(1 + random.below(4), random.percent(50) ? ' ' : '\t');
    } else if (shape < 16) {
        appendBackslashes(element, random);
    } else if (shape < 19) {
        element.append(1 + random.below(5), '"');
    } else {
        const std::uint32_t tokens = 1 + random.below(maximumTokens);
        for (std::uint32_t i = 0; i < tokens; ++i) appendToken(element, random);
    }
    // Backslashes right before the closing quote that wrapping adds.
    if (random.percent(15)) appendBackslashes(element, random);
    return element;
}

void appendEscaped(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    switch (c) {
        case '\\':
            out += "\\\\";
            return;
        case '"':
            out += "\\\"";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            break;
    }
    if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
        return;
    }
    // The braces mark where the number ends, so a hex digit that follows in the text is not read
    // as part of it.
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const auto digit = (c >> shift) & 0xF;
        if (leading && digit == 0 && shift > 0) continue;
        leading = false;
        out += digits[digit];
    }
    out += '}';
}

}  // namespace

std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint32_t Random::below(std::uint32_t bound) {
    return static_cast<std::uint32_t>(next() % bound);
}

// Three in 100 vectors have 1 to 4 elements of up to 4000 tokens, the next ten have 0 to 40 short
// elements, the others 0 to 8. The length of the resulting command line is not bounded here; the
// caller has to check it.
std::vector<std::string> randomArgumentVector(Random& random) {
    std::vector<std::string> vector;
    const std::uint32_t mode = random.below(100);
    if (mode < 3) {
        // Long elements, near the limit of a command line.
        const std::uint32_t count = 1 + random.below(4);
        for (std::uint32_t i = 0; i < count; ++i) vector.push_back(randomElement(random, 4000));
        return vector;
    }
    const std::uint32_t count = mode < 13 ? random.below(41) : random.below(9);
    for (std::uint32_t i = 0; i < count; ++i) vector.push_back(randomElement(random, 12));
    return vector;
}

std::string escapedForDisplay(std::string_view utf8) {
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask strips the length bits off the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. C3 A9 gives 3, then (3 << 6) | 0x29, which is 0xE9.
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        appendEscaped(out, c);
        i += length;
    }
    return out + "\"";
}

std::string escapedForDisplay(std::wstring_view utf16) {
    // Units one by one, so that an unpaired surrogate shows as what it is.
    std::string out = "\"";
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        appendEscaped(out, c);
    }
    return out + "\"";
}

std::string vectorForDisplay(const std::vector<std::string>& vector) {
    std::string out = "[";
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i > 0) out += ", ";
        out += escapedForDisplay(vector[i]);
    }
    return out + "]";
}

}  // namespace vimo::differential
