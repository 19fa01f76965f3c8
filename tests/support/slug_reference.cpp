/*
 * Lower-cases the whole answer into a copy, then narrows a view of that copy step by step and
 * filters what is left byte by byte.
 */
#include "slug_reference.h"

#include "text/utf8.h"

namespace vimo::test {

bool isSlugText(std::string_view text) {
    for (const char byte : text) {
        const bool slugCharacter =
            (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-';
        if (!slugCharacter) return false;
    }
    return true;
}

std::string slugByLiteralSteps(std::string_view answer) {
    std::string lowered;
    for (std::size_t position = 0; position < answer.size();) {
        const text::DecodedCharacter decoded = text::decodeCharacterAt(answer, position);
        text::appendUtf8(lowered, text::toLowerSimple(decoded.character));
        position += decoded.length;
    }
    std::string_view rest = text::trimWhiteSpace(lowered);
    if (rest.starts_with("https://")) rest.remove_prefix(8);
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    // With neither character present the search gives npos, and substr keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("/."));
    std::string slug;
    for (const char byte : rest) {
        if (isSlugText(std::string_view(&byte, 1))) slug += byte;
    }
    return slug;
}

}  // namespace vimo::test
