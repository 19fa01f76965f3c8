// Trimming any bytes: the result lies within the input, only white space was cut off, and no
// white space is left at either end.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

using vimo::text::decodeCharacterAt;

bool isWhiteSpaceAt(std::string_view text, std::size_t position, std::size_t& length) {
    const auto decoded = decodeCharacterAt(text, position);
    length = decoded.length;
    return decoded.valid && vimo::text::isWhiteSpace(decoded.character);
}

// True when `text`, decoded from its start, is white space from `from` to `to` exactly.
bool onlyWhiteSpace(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t length = 0;
    for (std::size_t position = from; position < to; position += length) {
        if (!isWhiteSpaceAt(text, position, length) || position + length > to) return false;
    }
    return true;
}

// The position at which the last character of `text` begins, decoding from the start.
std::size_t lastCharacterStart(std::string_view text) {
    std::size_t position = 0;
    while (true) {
        const std::size_t next = position + decodeCharacterAt(text, position).length;
        if (next >= text.size()) return position;
        position = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vimo::fuzz::check;
    const auto input = vimo::fuzz::asText(data, size);
    const std::string_view trimmed = vimo::text::trimWhiteSpace(input);

    const std::less_equal<const char*> notAfter;
    check(notAfter(input.data(), trimmed.data()) &&
              notAfter(trimmed.data() + trimmed.size(), input.data() + input.size()),
          "the result is a sub-range of the input");
    const auto start = static_cast<std::size_t>(trimmed.data() - input.data());
    const std::size_t end = start + trimmed.size();
    check(onlyWhiteSpace(input, 0, start), "only white space is cut off at the start");
    if (trimmed.empty()) {
        check(onlyWhiteSpace(input, 0, input.size()), "an empty result comes from white space");
        return 0;
    }
    std::size_t length = 0;
    check(!isWhiteSpaceAt(trimmed, 0, length), "no white space at the start");
    const std::size_t last = lastCharacterStart(trimmed);
    check(!isWhiteSpaceAt(trimmed, last, length), "no white space at the end");
    check(onlyWhiteSpace(input, end, input.size()), "only white space is cut off at the end");
    return 0;
}
