/*
 * Checks how a typed answer is reduced to a workspace slug and how the slug becomes an address. A
 * table fixes the outcome for chosen answers, and random answers are then compared with a second
 * implementation and tested for general properties. The generator starts from a fixed seed and
 * serves both random loops in turn, so adding a draw anywhere changes what comes after it.
 */
#include "workspace/slug.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "slug_reference.h"

namespace vimo {
namespace {

using namespace std::string_literals;

// Makes answers readable in failure messages, where control and non-ASCII bytes would be lost or
// garbled.
std::string printable(std::string_view bytes) {
    std::ostringstream out;
    out << std::hex;
    for (const char byte : bytes) {
        // Where char is signed, a byte such as 0xFF would be negative and fall outside the range
        // test and the hex form wanted here.
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x20 && value < 0x7F) {
            out << byte;
        } else {
            // The cast to int makes the stream write a number; an unsigned char would be written
            // as a character.
            out << "\\x" << static_cast<int>(value);
        }
    }
    return out.str();
}

// Characters used below, as UTF-8.
const std::string nbsp = "\xC2\xA0";
const std::string ideographicSpace = "\xE3\x80\x80";
// Not white space to the trimming, and neither is the byte order mark below. Left in front, it
// hides the scheme: the answer is cut at the first "/", and of the rest only "https" consists of
// slug characters.
const std::string zeroWidthSpace = "\xE2\x80\x8B";
const std::string byteOrderMark = "\xEF\xBB\xBF";
const std::string smallUWithDiaeresis = "\xC3\xBC";
const std::string capitalUWithDiaeresis = "\xC3\x9C";
// Its lower case contains an ASCII i, so the letter survives, as the k of the Kelvin sign does.
const std::string capitalIWithDotAbove = "\xC4\xB0";
const std::string kelvinSign = "\xE2\x84\xAA";
const std::string sharpS = "\xC3\x9F";
// Lower-cases to full-width letters, which are not ASCII, so the whole word is dropped.
const std::string fullwidthDorun = "\xEF\xBC\xA4\xEF\xBC\xAF\xEF\xBC\xB2\xEF\xBC\xB5\xEF\xBC\xAE";

TEST(NormalizeSlug, ReducesAnswersToSlugs) {
    const std::pair<std::string, std::string> cases[] = {
        {"dorun", "dorun"},
        {"  DoRun  \r\n", "dorun"},
        {"\tdorun\t\n", "dorun"},
        {"", ""},
        {"\r\n", ""},
        {"   \r\n", ""},
        {"dorun\r\ntwo\r\n", "doruntwo"},
        {"dor\0un"s, "dorun"},
        // White space around the address, and characters that only look like it.
        {nbsp + "https://dorun.example.com", "dorun"},
        {ideographicSpace + "dorun" + ideographicSpace, "dorun"},
        {zeroWidthSpace + "https://dorun.x", "https"},
        {byteOrderMark + "https://dorun.x", "https"},
        {"https://" + nbsp + "dorun", "dorun"},
        // The two schemes, each removed once, https first.
        {"https://dorun.x", "dorun"},
        {"HTTPS://DORUN.X", "dorun"},
        {"http://dorun.x", "dorun"},
        {"https://dorun/inbox", "dorun"},
        {"https://http://dorun.x", "dorun"},
        {"http://https://dorun.x", "https"},
        {"https://https://dorun.x", "https"},
        {"http://http://dorun.x", "http"},
        {"https://", ""},
        {"http://\r\n", ""},
        {"https:///dorun", ""},
        {"https:", "https"},
        {"https:dorun", "httpsdorun"},
        {"https:\\\\dorun.x", "httpsdorun"},
        {"ftp://dorun.x", "ftp"},
        // Only "/" and "." cut; everything else that is not a slug character is dropped.
        {"dorun . x", "dorun"},
        {"www.dorun.x", "www"},
        {"dorun:443", "dorun443"},
        {"https://dorun:443/inbox", "dorun443"},
        {"dorun?tab=inbox", "doruntabinbox"},
        {"dorun#top", "doruntop"},
        {".dorun", ""},
        {"/dorun", ""},
        {"dorun_two", "doruntwo"},
        {"Dorun 2", "dorun2"},
        {"-dorun-", "-dorun-"},
        {"--", "--"},
        // Lower-casing is Unicode's; only ASCII letters survive it.
        {"dor" + smallUWithDiaeresis + "n", "dorn"},
        {"DOR" + capitalUWithDiaeresis + "N", "dorn"},
        {"K" + capitalIWithDotAbove + "LO", "kilo"},
        {kelvinSign + "ILO", "kilo"},
        {"Stra" + sharpS + "e", "strae"},
        {fullwidthDorun, ""},
        // Invalid bytes become U+FFFD, which is neither white space nor a slug character.
        {"dor\xFCn", "dorn"},
        {"\xFFhttps://dorun.x", "https"},
        {"https://dorun\xFF", "dorun"},
        {std::string(100, 'a'), std::string(100, 'a')},
    };
    for (const auto& [answer, slug] : cases) {
        EXPECT_EQ(normalizeSlug(answer), slug) << "answer: " << printable(answer);
    }
}

// Pieces of random answers, exercising every step: schemes, separators, white space,
// upper case, characters whose lower case is ASCII, and invalid bytes.
// clang-format off
const std::string answerPieces[] = {
    "a", "z", "Q", "7", "-", "_", ".", "/", ":", " ", "\t", "\r\n", "https://", "http://",
    "HTTPS://", "hTtP", "S:/", nbsp, ideographicSpace, zeroWidthSpace, byteOrderMark,
    capitalUWithDiaeresis, capitalIWithDotAbove, kelvinSign, sharpS, "\xFF", "\x80", "\xE3\x80",
    "\xC0\xAF"};
// clang-format on

class RandomAnswers {
public:
    std::string answer() {
        std::string text;
        // Zero to eleven pieces, so empty answers occur as well.
        const std::size_t length = pick(12);
        for (std::size_t i = 0; i < length; ++i) {
            // One piece in four is a single random byte, NUL and invalid UTF-8 included; the
            // others come from the list.
            text += pick(4) == 0 ? std::string(1, static_cast<char>(pick(256)))
                                 : answerPieces[pick(std::size(answerPieces))];
        }
        return text;
    }

    std::string slug() {
        static constexpr std::string_view slugCharacters = "abcdefghijklmnopqrstuvwxyz0123456789-";
        std::string text;
        const std::size_t length = pick(20);
        for (std::size_t i = 0; i < length; ++i) {
            text += slugCharacters[pick(slugCharacters.size())];
        }
        return text;
    }

private:
    // Returns 0 to count - 1. The count must not be 0, as the subtraction would wrap around to the
    // largest value.
    std::size_t pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator_);
    }

    // A fixed seed repeats the same answers on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 generator_{20240611};
};

// Changes ASCII letters only and so leaves the bytes of multi-byte characters intact.
std::string upperAscii(std::string text) {
    for (char& byte : text) {
        if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
    }
    return text;
}

TEST(NormalizeSlug, HoldsItsPropertiesForRandomAnswers) {
    RandomAnswers random;
    for (int i = 0; i < 20000; ++i) {
        const std::string answer = random.answer();
        const std::string slug = normalizeSlug(answer);
        // ASSERT ends the test at the first bad answer, where EXPECT could report thousands.
        ASSERT_EQ(slug, test::slugByLiteralSteps(answer)) << printable(answer);
        ASSERT_TRUE(test::isSlugText(slug)) << printable(answer);
        // A slug put in again must come out the same, so normalizing twice does no harm.
        ASSERT_EQ(normalizeSlug(slug), slug) << printable(answer);
        ASSERT_EQ(normalizeSlug(" \t" + answer + "\r\n"), slug) << printable(answer);
        ASSERT_EQ(normalizeSlug(upperAscii(answer)), slug) << printable(answer);
    }
    // Texts made only of slug characters, from empty to 19 long, must pass through untouched,
    // hyphens at the ends included.
    for (int i = 0; i < 2000; ++i) {
        const std::string slug = random.slug();
        ASSERT_EQ(normalizeSlug(slug), slug);
    }
}

struct AddressCase {
    std::string_view slug;
    std::string_view baseDomain;
    std::string_view address;
};

TEST(AssembleWorkspaceAddress, JoinsSchemeSlugAndBaseDomain) {
    // An empty slug gives an empty address, not one that starts with a dot. The base domain is
    // inserted exactly as given: its blanks and capitals stay, and an empty one leaves the dot at
    // the end.
    const AddressCase cases[] = {
        {"dorun", "vimo.example.com", "https://dorun.vimo.example.com"},
        {"-", "vimo.example.com", "https://-.vimo.example.com"},
        {"", "vimo.example.com", ""},
        {"dorun", " Vimo.Example.COM ", "https://dorun. Vimo.Example.COM "},
        {"dorun", "", "https://dorun."},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(assembleWorkspaceAddress(c.slug, c.baseDomain), c.address)
            << c.slug << " / " << c.baseDomain;
    }
}

}  // namespace
}  // namespace vimo
