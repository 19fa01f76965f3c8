#include "launcher/workspace_file.h"

#include "platform/platform.h"
#include "text/utf8.h"

namespace vimo {

std::string readWorkspace(const std::string& workspaceFile) {
    const auto content = platform::readWholeFile(workspaceFile);
    if (!content) return {};
    return std::string(text::trimWhiteSpace(*content));
}

void saveWorkspace(const std::string& workspaceFile, std::string_view address) {
    platform::writeWholeFile(workspaceFile, address);
}

}  // namespace vimo
