#include "workspace/slug.h"

#include "text/utf8.h"

namespace vimo {

namespace {

// A character of the answer as lower-casing leaves it: the simple lower case of a valid
// character, U+FFFD for a byte at which no valid sequence begins.
text::DecodedCharacter lowerCaseCharacterAt(std::string_view answer, std::size_t position) {
    const auto byte = static_cast<unsigned char>(answer[position]);
    if (byte < 0x80) {
        const bool upper = byte >= 'A' && byte <= 'Z';
        return {static_cast<char32_t>(upper ? byte - 'A' + 'a' : byte), 1, true};
    }
    text::DecodedCharacter decoded = text::decodeCharacterAt(answer, position);
    decoded.character = text::toLowerSimple(decoded.character);
    return decoded;
}

// `prefix` is ASCII, so the lower-cased text begins with it exactly when its first characters,
// lower-cased, are the prefix's characters.
std::string_view withoutLowerCasePrefix(std::string_view answer, std::string_view prefix) {
    std::size_t position = 0;
    for (const char expected : prefix) {
        if (position == answer.size()) return answer;
        const text::DecodedCharacter lowered = lowerCaseCharacterAt(answer, position);
        if (lowered.character != static_cast<unsigned char>(expected)) return answer;
        position += lowered.length;
    }
    return answer.substr(position);
}

bool isSlugCharacter(char32_t character) {
    return (character >= U'a' && character <= U'z') || (character >= U'0' && character <= U'9') ||
           character == U'-';
}

// The bytes of a non-ASCII character are all non-ASCII, so in the lower-cased text only ASCII
// characters can be a separator or a slug character.
std::string slugCharactersBeforeSeparator(std::string_view answer) {
    std::string slug;
    // Never longer than the answer; reserving keeps a huge answer from being copied over and
    // over as the slug grows, and memory reserved but never written costs next to nothing.
    slug.reserve(answer.size());
    std::size_t position = 0;
    while (position < answer.size()) {
        const text::DecodedCharacter lowered = lowerCaseCharacterAt(answer, position);
        if (lowered.character == U'/' || lowered.character == U'.') break;
        if (isSlugCharacter(lowered.character)) slug += static_cast<char>(lowered.character);
        position += lowered.length;
    }
    return slug;
}

}  // namespace

// The steps are: lower-case, trim white space, drop "https://", then "http://", cut at the
// first "/" or ".", keep only slug characters. Lower-casing maps each character to exactly
// one character and never turns white space into something else or back, so the steps run
// on the answer's own bytes, lower-casing each character as it is read, rather than on a
// lower-cased copy of a possibly huge answer.
std::string normalizeSlug(std::string_view answer) {
    std::string_view rest = text::trimWhiteSpace(answer);
    rest = withoutLowerCasePrefix(rest, "https://");
    rest = withoutLowerCasePrefix(rest, "http://");
    return slugCharactersBeforeSeparator(rest);
}

std::string assembleWorkspaceAddress(std::string_view slug, std::string_view baseDomain) {
    if (slug.empty()) return {};
    std::string address = "https://";
    address.append(slug);
    address += '.';
    address.append(baseDomain);
    return address;
}

}  // namespace vimo
