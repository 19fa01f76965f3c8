// From the dialog's answer to the workspace address it names.
#pragma once

#include <string>
#include <string_view>

namespace vimo {

// The workspace address that the answer's slug makes under `baseDomain`; the empty text when
// the answer holds no slug, or when memory runs out on the way (an answer too large to
// normalise counts as no answer at all).
std::string workspaceAddressFromAnswer(std::string_view answer, std::string_view baseDomain);

}  // namespace vimo
