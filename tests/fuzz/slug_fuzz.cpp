// Slug normalisation of any answer: only slug characters, a slug stays as it is, and the
// result is what the steps done one by one give.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "slug_reference.h"
#include "workspace/slug.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vimo::fuzz::check;
    const auto answer = vimo::fuzz::asText(data, size);
    const std::string slug = vimo::normalizeSlug(answer);
    check(vimo::test::isSlugText(slug), "only a-z, 0-9 and '-'");
    check(vimo::normalizeSlug(slug) == slug, "normalising a slug leaves it as it is");
    check(slug == vimo::test::slugByLiteralSteps(answer), "equal to the step-by-step reference");
    return 0;
}
