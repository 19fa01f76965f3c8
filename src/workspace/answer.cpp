#include "workspace/answer.h"

#include <new>
#include <stdexcept>

#include "workspace/slug.h"

namespace vimo {

std::string workspaceAddressFromAnswer(std::string_view answer, std::string_view baseDomain) {
    try {
        return assembleWorkspaceAddress(normalizeSlug(answer), baseDomain);
    } catch (const std::bad_alloc&) {
        // The slug and the address each take as much again as the answer.
        return {};
    } catch (const std::length_error&) {
        return {};
    }
}

}  // namespace vimo
