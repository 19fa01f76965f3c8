// UTF-8 decoding, white space and trimming, and the simple lower-case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vimo::text {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// One step of strict UTF-8 decoding: the character that begins at `position`, and how many
// bytes it takes. Overlong forms, surrogates and values above U+10FFFF are invalid; a byte
// at which no valid sequence begins decodes as U+FFFD with a length of one byte.
struct DecodedCharacter {
    char32_t character;
    std::size_t length;
    bool valid;
};
DecodedCharacter decodeCharacterAt(std::string_view text, std::size_t position);

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string& text, char32_t character);

// The Unicode White_Space property.
bool isWhiteSpace(char32_t character);

// The text without the white space at its two ends. A byte at which no valid UTF-8 sequence
// begins is not white space and stops the trimming at that end.
std::string_view trimWhiteSpace(std::string_view text);

// The Unicode simple (one-to-one) lower-case mapping.
char32_t toLowerSimple(char32_t character);

}  // namespace vimo::text
