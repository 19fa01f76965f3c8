#include "launcher/workspace_file.h"

#include <utility>

#include "platform/platform.h"
#include "text/utf8.h"

namespace vimo {

std::string readWorkspace(const std::string& workspaceFile) {
    auto content = platform::readWholeFile(workspaceFile);
    if (!content) return {};
    // Trimmed in place: the file may be large, and a second copy could exhaust memory.
    const std::string_view kept = text::trimWhiteSpace(*content);
    const auto start = static_cast<std::size_t>(kept.data() - content->data());
    content->erase(start + kept.size());
    content->erase(0, start);
    return std::move(*content);
}

void saveWorkspace(const std::string& workspaceFile, std::string_view address) {
    platform::writeWholeFile(workspaceFile, address);
}

}  // namespace vimo
