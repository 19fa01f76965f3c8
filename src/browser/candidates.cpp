#include "browser/candidates.h"

#include "platform/path_join.h"

namespace vimo {

std::vector<std::string> browserCandidatePaths(
    const std::function<std::string(std::string_view)>& rootValue) {
    std::vector<std::string> paths;
    for (const auto& candidate : browserCandidates) {
        const std::string root = rootValue(candidate.rootVariable);
        if (!platform::isAbsolutePath(root)) continue;
        paths.push_back(platform::joinPath(root, candidate.pathBelowRoot));
    }
    return paths;
}

}  // namespace vimo
