#include "workspace/ask_workspace.h"

#include "launcher/base_domain.h"
#include "launcher/workspace_file.h"
#include "platform/platform.h"
#include "workspace/prompt.h"
#include "workspace/slug.h"

namespace vimo {

std::string askWorkspace(const std::string& workspaceFile) {
    const auto answer =
        platform::runCollectingOutput("powershell", powerShellArguments(baseDomain));
    if (!answer) return {};
    const std::string slug = normalizeSlug(*answer);
    if (slug.empty()) return {};
    std::string address = assembleWorkspaceAddress(slug, baseDomain);
    saveWorkspace(workspaceFile, address);
    return address;
}

}  // namespace vimo
