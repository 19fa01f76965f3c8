// Prints how fast normalizeSlug and trimWhiteSpace handle 64 MiB answers.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "text/utf8.h"
#include "workspace/slug.h"

namespace {

constexpr std::size_t answerSize = std::size_t{64} << 20;

// Repeats `pattern` until `size` bytes, without splitting a character at the end.
std::string repeated(std::string_view pattern, std::size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() + pattern.size() <= size) text.append(pattern);
    return text;
}

// White space around a long body of letters, upper case, non-ASCII and inner white space.
std::string mixedAnswer() {
    const std::string around = repeated(" \t\xC2\xA0\xE3\x80\x80\r\n", answerSize / 8);
    const std::string body = repeated(
        "Dorun-\xC3\x9C\xC4\xB0 xyz\xE2\x84\xAA"
        "42\xC3\x9F\xEF\xBC\xA4",
        answerSize - 2 * around.size());
    return around + "https://" + body + around;
}

// Almost nothing but white space, half of it three-byte characters, which trimming from the
// end has to recognise one by one.
std::string whiteSpaceAnswer() {
    const std::string half = repeated(" \xE3\x80\x80\r\n\xC2\xA0", answerSize / 2);
    return half + "dorun" + half;
}

template <typename Work>
void measure(const char* name, const std::string& answer, Work work) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t resultSize = work(answer);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double mebibytes = static_cast<double>(answer.size()) / (1 << 20);
    std::printf("%-32s %8.1f MiB  %9.3f s  %9.1f MiB/s  (result: %zu bytes)\n", name, mebibytes,
                elapsed.count(), mebibytes / elapsed.count(), resultSize);
}

std::size_t normalize(const std::string& answer) { return vimo::normalizeSlug(answer).size(); }

std::size_t trim(const std::string& answer) { return vimo::text::trimWhiteSpace(answer).size(); }

}  // namespace

int main() {
#ifndef __OPTIMIZE__
    std::puts("note: an unoptimised build; build with optimisation for representative figures");
#endif
    const std::string mixed = mixedAnswer();
    const std::string whiteSpace = whiteSpaceAnswer();
    measure("normalizeSlug, mixed answer", mixed, normalize);
    measure("normalizeSlug, white space", whiteSpace, normalize);
    measure("trimWhiteSpace, mixed answer", mixed, trim);
    measure("trimWhiteSpace, white space", whiteSpace, trim);
    return 0;
}
