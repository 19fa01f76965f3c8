#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vimo::text {

namespace {

constexpr char32_t maximumCodePoint = 0x10FFFF;
constexpr char32_t firstSurrogate = 0xD800;
constexpr char32_t lastSurrogate = 0xDFFF;

unsigned char byteAt(std::string_view text, std::size_t position) {
    return static_cast<unsigned char>(text[position]);
}

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// What a lead byte allows: the sequence length, the payload bits of the lead byte, and the
// range of the second byte. Narrowing the second byte is what rules out overlong forms
// (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
struct LeadByte {
    std::size_t length;
    char32_t payload;
    unsigned char secondMinimum;
    unsigned char secondMaximum;
};

// Length 0 marks a byte that cannot begin a sequence: continuation bytes, C0, C1, F5..FF.
LeadByte describeLeadByte(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, byte & 0x1Fu, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0xD, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, byte & 0x0Fu, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, byte & 0x07u, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 4, 0x80, 0x8F};
    return {0, 0, 0, 0};
}

constexpr DecodedCharacter invalidByte{replacementCharacter, 1, false};

DecodedCharacter decodeMultiByte(std::string_view text, std::size_t position) {
    const LeadByte lead = describeLeadByte(byteAt(text, position));
    if (lead.length == 0 || text.size() - position < lead.length) return invalidByte;
    const unsigned char second = byteAt(text, position + 1);
    if (second < lead.secondMinimum || second > lead.secondMaximum) return invalidByte;
    char32_t character = lead.payload;
    for (std::size_t offset = 1; offset < lead.length; ++offset) {
        const unsigned char byte = byteAt(text, position + offset);
        if (!isContinuationByte(byte)) return invalidByte;
        character = (character << 6) | (byte & 0x3Fu);
    }
    return {character, lead.length, true};
}

bool isScalarValue(char32_t character) {
    return character <= maximumCodePoint &&
           (character < firstSurrogate || character > lastSurrogate);
}

char utf8Byte(char32_t bits) { return static_cast<char>(static_cast<unsigned char>(bits)); }

bool isWhiteSpaceCharacter(const DecodedCharacter& decoded) {
    return decoded.valid && isWhiteSpace(decoded.character);
}

std::string_view withoutLeadingWhiteSpace(std::string_view text) {
    while (!text.empty()) {
        const DecodedCharacter first = decodeCharacterAt(text, 0);
        if (!isWhiteSpaceCharacter(first)) break;
        text.remove_prefix(first.length);
    }
    return text;
}

// The last character, as decoding from the front would find it. Continuation bytes never
// begin a valid sequence, so it is either the valid sequence beginning at the nearest other
// byte before them, if that sequence reaches exactly the end, or else the last byte alone,
// as an invalid character.
DecodedCharacter lastCharacter(std::string_view text) {
    constexpr std::size_t longestSequence = 4;
    const std::size_t end = text.size();
    std::size_t candidate = end - 1;
    while (candidate > 0 && end - candidate < longestSequence &&
           isContinuationByte(byteAt(text, candidate))) {
        --candidate;
    }
    const DecodedCharacter decoded = decodeCharacterAt(text, candidate);
    return decoded.valid && candidate + decoded.length == end ? decoded : invalidByte;
}

std::string_view withoutTrailingWhiteSpace(std::string_view text) {
    while (!text.empty()) {
        const DecodedCharacter last = lastCharacter(text);
        if (!isWhiteSpaceCharacter(last)) break;
        text.remove_suffix(last.length);
    }
    return text;
}

// Lower-case mapping runs: first, first + stride, ..., last map to themselves + delta.
struct LowercaseRun {
    char32_t first;
    char32_t last;
    std::uint8_t stride;
    std::int32_t delta;
};

constexpr LowercaseRun lowercaseRuns[] = {
#include "text/lowercase_table.inc"
};

}  // namespace

DecodedCharacter decodeCharacterAt(std::string_view text, std::size_t position) {
    // Callers step through the text while position < size; past the end there is nothing.
    if (position >= text.size()) return {replacementCharacter, 0, false};
    const unsigned char byte = byteAt(text, position);
    if (byte < 0x80) return {byte, 1, true};
    return decodeMultiByte(text, position);
}

void appendUtf8(std::string& text, char32_t character) {
    if (!isScalarValue(character)) character = replacementCharacter;
    if (character < 0x80) {
        text += utf8Byte(character);
        return;
    }
    char bytes[4];
    std::size_t length = 0;
    if (character < 0x800) {
        bytes[length++] = utf8Byte(0xC0 | (character >> 6));
    } else if (character < 0x10000) {
        bytes[length++] = utf8Byte(0xE0 | (character >> 12));
        bytes[length++] = utf8Byte(0x80 | ((character >> 6) & 0x3F));
    } else {
        bytes[length++] = utf8Byte(0xF0 | (character >> 18));
        bytes[length++] = utf8Byte(0x80 | ((character >> 12) & 0x3F));
        bytes[length++] = utf8Byte(0x80 | ((character >> 6) & 0x3F));
    }
    bytes[length++] = utf8Byte(0x80 | (character & 0x3F));
    text.append(bytes, length);
}

bool isWhiteSpace(char32_t character) {
    switch (character) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return character >= 0x2000 && character <= 0x200A;
    }
}

std::string_view trimWhiteSpace(std::string_view text) {
    return withoutTrailingWhiteSpace(withoutLeadingWhiteSpace(text));
}

char32_t toLowerSimple(char32_t character) {
    if (character < 0x80) {
        return character >= U'A' && character <= U'Z' ? character + (U'a' - U'A') : character;
    }
    const auto* run = std::lower_bound(
        std::begin(lowercaseRuns), std::end(lowercaseRuns), character,
        [](const LowercaseRun& candidate, char32_t value) { return candidate.last < value; });
    if (run == std::end(lowercaseRuns) || character < run->first ||
        (character - run->first) % run->stride != 0) {
        return character;
    }
    return static_cast<char32_t>(static_cast<std::int32_t>(character) + run->delta);
}

}  // namespace vimo::text
