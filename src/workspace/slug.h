// Turning a typed answer into a slug, and a slug into a workspace address.
#pragma once

#include <string>
#include <string_view>

namespace vimo {

// Reduces any answer (a slug, a host name or a whole address, with blanks and line ends
// around it, in any case, any bytes) to the characters a-z, 0-9 and "-". Never fails.
std::string normalizeSlug(std::string_view answer);

// "https://" + slug + "." + baseDomain; the empty text for the empty slug.
std::string assembleWorkspaceAddress(std::string_view slug, std::string_view baseDomain);

}  // namespace vimo
