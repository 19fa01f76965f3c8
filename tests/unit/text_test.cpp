#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace vimo::text {
namespace {

using namespace std::string_view_literals;

// Valid characters below are written as \u escapes, which must come out as UTF-8.
static_assert("\u00A0\u3000\U0001F600"sv == "\xC2\xA0\xE3\x80\x80\xF0\x9F\x98\x80"sv);

std::string hex(std::string_view bytes) {
    std::ostringstream out;
    out << std::hex;
    for (const char byte : bytes)
        out << "\\x" << static_cast<int>(static_cast<unsigned char>(byte));
    return out.str();
}

struct DecodeCase {
    std::string_view bytes;
    char32_t character;
    std::size_t length;
    bool valid;
};

TEST(DecodeCharacterAt, DecodesOnlyWellFormedSequences) {
    constexpr char32_t bad = replacementCharacter;
    const DecodeCase cases[] = {
        {"A"sv, U'A', 1, true},
        {"\0"sv, 0, 1, true},
        {"\x7F"sv, 0x7F, 1, true},
        {"\xC2\x80"sv, 0x80, 2, true},
        {"\xDF\xBF"sv, 0x7FF, 2, true},
        {"\xE0\xA0\x80"sv, 0x800, 3, true},
        {"\xED\x9F\xBF"sv, 0xD7FF, 3, true},
        {"\xEE\x80\x80"sv, 0xE000, 3, true},
        {"\xEF\xBF\xBD"sv, 0xFFFD, 3, true},
        {"\xEF\xBF\xBF"sv, 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80"sv, 0x10000, 4, true},
        {"\xF0\x9F\x98\x80"sv, 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4, true},
        {"\xC3\xBCx"sv, 0xFC, 2, true},
        // Overlong forms.
        {"\xC0\x80"sv, bad, 1, false},
        {"\xC1\xBF"sv, bad, 1, false},
        {"\xE0\x9F\xBF"sv, bad, 1, false},
        {"\xF0\x8F\xBF\xBF"sv, bad, 1, false},
        // Encoded surrogates.
        {"\xED\xA0\x80"sv, bad, 1, false},
        {"\xED\xBF\xBF"sv, bad, 1, false},
        // Above U+10FFFF, and bytes that never occur in UTF-8.
        {"\xF4\x90\x80\x80"sv, bad, 1, false},
        {"\xF5\x80\x80\x80"sv, bad, 1, false},
        {"\xF8\x88\x80\x80\x80"sv, bad, 1, false},
        {"\xFE"sv, bad, 1, false},
        {"\xFF"sv, bad, 1, false},
        // Truncated sequences, at the end or before a byte that does not continue them.
        {"\xC3"sv, bad, 1, false},
        {"\xE2\x82"sv, bad, 1, false},
        {"\xF0\x9F\x98"sv, bad, 1, false},
        {"\xC3x"sv, bad, 1, false},
        {"\xE2\x82x"sv, bad, 1, false},
        {"\xF0\x9F\x98\xC3\xBC"sv, bad, 1, false},
        // Lone continuation bytes.
        {"\x80"sv, bad, 1, false},
        {"\xBF\xBF"sv, bad, 1, false},
    };
    for (const DecodeCase& c : cases) {
        const DecodedCharacter decoded = decodeCharacterAt(c.bytes, 0);
        EXPECT_EQ(decoded.character, c.character) << hex(c.bytes);
        EXPECT_EQ(decoded.length, c.length) << hex(c.bytes);
        EXPECT_EQ(decoded.valid, c.valid) << hex(c.bytes);
    }
}

std::vector<char32_t> decodeAll(std::string_view text) {
    std::vector<char32_t> characters;
    for (std::size_t position = 0; position < text.size();) {
        const DecodedCharacter decoded = decodeCharacterAt(text, position);
        characters.push_back(decoded.character);
        position += decoded.length;
    }
    return characters;
}

TEST(DecodeCharacterAt, ResumesAtTheByteAfterAnInvalidOne) {
    constexpr char32_t bad = replacementCharacter;
    EXPECT_EQ(decodeAll("x\u20ACy\xE2\x82z\xED\xA0\x80\xF4\x90"sv),
              (std::vector<char32_t>{U'x', 0x20AC, U'y', bad, bad, U'z', bad, bad, bad, bad, bad}));
    EXPECT_EQ(decodeAll("\xE2\xE2\x82\xAC"sv), (std::vector<char32_t>{bad, 0x20AC}));
}

std::size_t expectedUtf8Length(char32_t character) {
    if (character < 0x80) return 1;
    if (character < 0x800) return 2;
    if (character < 0x10000) return 3;
    return 4;
}

TEST(AppendUtf8, EveryScalarValueDecodesBackToItself) {
    for (char32_t character = 0; character <= 0x10FFFF; ++character) {
        if (character >= 0xD800 && character <= 0xDFFF) continue;
        std::string encoded;
        appendUtf8(encoded, character);
        const DecodedCharacter decoded = decodeCharacterAt(encoded, 0);
        ASSERT_TRUE(decoded.valid) << std::hex << static_cast<unsigned>(character);
        ASSERT_EQ(decoded.character, character);
        ASSERT_EQ(decoded.length, encoded.size());
        ASSERT_EQ(encoded.size(), expectedUtf8Length(character));
    }
}

TEST(AppendUtf8, AppendsAndWritesTheReplacementForNonScalarValues) {
    std::string text = "x";
    appendUtf8(text, 0xD800);
    appendUtf8(text, 0x110000);
    EXPECT_EQ(text, "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(IsWhiteSpace, MatchesTheUnicodeWhiteSpaceProperty) {
    const char32_t whiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                   0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                   0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t character : whiteSpace) {
        EXPECT_TRUE(isWhiteSpace(character)) << std::hex << static_cast<unsigned>(character);
    }
    const char32_t notWhiteSpace[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   U'a',
                                      0x84,   0x86,   0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B,
                                      0x200C, 0x200D, 0x2060, 0x3001, 0xFEFF, 0xFFFD};
    for (const char32_t character : notWhiteSpace) {
        EXPECT_FALSE(isWhiteSpace(character)) << std::hex << static_cast<unsigned>(character);
    }
}

TEST(TrimWhiteSpace, RemovesWhiteSpaceCharactersAtBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {""sv, ""sv},
        {"dorun"sv, "dorun"sv},
        {"\r\ndorun\r\n"sv, "dorun"sv},
        {" \t\v\f dorun \t\v\f "sv, "dorun"sv},
        {"\u00A0dorun\u00A0"sv, "dorun"sv},
        {"\u3000dorun\u3000"sv, "dorun"sv},
        {"\u0085\u1680\u202Fdorun\u2028\u2029\u205F"sv, "dorun"sv},
        {"do run\u00A0two"sv, "do run\u00A0two"sv},
        {"   \t\r\n"sv, ""sv},
        {"\u2000\u3000\r\n"sv, ""sv},
        // Not white space: the byte order mark, zero-width space, the replacement character.
        {"\uFEFFdorun\uFEFF"sv, "\uFEFFdorun\uFEFF"sv},
        {" \u200Bdorun\u200B "sv, "\u200Bdorun\u200B"sv},
        {" \uFFFD "sv, "\uFFFD"sv},
        // An invalid byte is not white space and stops the trimming at its end.
        {"dorun\xFF"sv, "dorun\xFF"sv},
        {" \xFF dorun \xFF "sv, "\xFF dorun \xFF"sv},
        {"dorun \x85"sv, "dorun \x85"sv},
        {"dorun \xC0\xA0"sv, "dorun \xC0\xA0"sv},
        {"dorun \xE3\x80"sv, "dorun \xE3\x80"sv},
        {"dorun \x80\x80\x80"sv, "dorun \x80\x80\x80"sv},
        {"dorun\xE3\x80\x80\x80"sv, "dorun\xE3\x80\x80\x80"sv},
        {"\xE3\x80\x80\x80 "sv, "\x80"sv},
        // The last character is found correctly however long it is.
        {"\xF0\x9F\x98\x80 "sv, "\xF0\x9F\x98\x80"sv},
        {"x\xC3\xBC\xE3\x80\x80"sv, "x\xC3\xBC"sv},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trimWhiteSpace(text), trimmed) << hex(text);
    }
}

TEST(TrimWhiteSpace, ReturnsAViewIntoTheText) {
    const std::string_view text = "\r\n do run\xC2\xA0";
    const std::string_view trimmed = trimWhiteSpace(text);
    EXPECT_EQ(trimmed.data(), text.data() + 3);
    EXPECT_EQ(trimmed.size(), 6u);
}

TEST(ToLowerSimple, MapsEachCharacterToItsSimpleLowerCase) {
    const std::pair<char32_t, char32_t> cases[] = {
        {U'A', U'a'},     {U'Z', U'z'},         {U'a', U'a'},       {U'@', U'@'},
        {U'[', U'['},     {U'0', U'0'},         {0xDC, 0xFC},       {0xFC, 0xFC},
        {0x130, U'i'},    {0x212A, U'k'},       {0x212B, 0xE5},     {0xDF, 0xDF},
        {0x1E9E, 0xDF},   {0x178, 0xFF},        {0x100, 0x101},     {0x101, 0x101},
        {0x1C5, 0x1C6},   {0x3A3, 0x3C3},       {0x3C2, 0x3C2},     {0xFF21, 0xFF41},
        {0x13A0, 0xAB70}, {0x10400, 0x10428},   {0x1E921, 0x1E943}, {0x4E00, 0x4E00},
        {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF},
    };
    for (const auto& [character, lower] : cases) {
        EXPECT_EQ(toLowerSimple(character), lower) << std::hex << static_cast<unsigned>(character);
    }
}

// Slugs are made by trimming before lower-casing, which is only right if this holds.
TEST(ToLowerSimple, NeitherMakesNorUnmakesWhiteSpace) {
    for (char32_t character = 0; character <= 0x10FFFF; ++character) {
        ASSERT_EQ(isWhiteSpace(toLowerSimple(character)), isWhiteSpace(character))
            << std::hex << static_cast<unsigned>(character);
    }
}

// Debian's unicode-data package; the table is generated from the same file.
constexpr const char* unicodeDataPath = "/usr/share/unicode/UnicodeData.txt";

std::map<char32_t, char32_t> readLowercaseMappings(std::ifstream& data) {
    std::map<char32_t, char32_t> mappings;
    for (std::string line; std::getline(data, line);) {
        std::vector<std::string> fields;
        std::istringstream fieldStream(line);
        for (std::string field; std::getline(fieldStream, field, ';');) fields.push_back(field);
        if (fields.size() > 13 && !fields[13].empty()) {
            mappings[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] =
                static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
        }
    }
    return mappings;
}

TEST(ToLowerSimple, AgreesWithUnicodeDataForEveryCodePoint) {
    std::ifstream data(unicodeDataPath);
    if (!data) GTEST_SKIP() << unicodeDataPath << " is not installed";
    const std::map<char32_t, char32_t> mappings = readLowercaseMappings(data);
    ASSERT_GT(mappings.size(), 1000u);
    for (char32_t character = 0; character <= 0x10FFFF; ++character) {
        const auto mapping = mappings.find(character);
        const char32_t expected = mapping == mappings.end() ? character : mapping->second;
        ASSERT_EQ(toLowerSimple(character), expected)
            << std::hex << static_cast<unsigned>(character);
    }
}

}  // namespace
}  // namespace vimo::text
