/*
 * Chains dialog, address and save, stopping with the empty text at the first step that yields
 * nothing.
 */
#include "workspace/ask_workspace.h"

#include "launcher/base_domain.h"
#include "launcher/workspace_file.h"
#include "platform/platform.h"
#include "workspace/answer.h"
#include "workspace/prompt.h"

namespace vimo {

std::string askWorkspace(const std::string& workspaceFile) {
    const auto answer =
        platform::runCollectingOutput("powershell", powerShellArguments(baseDomain));
    if (!answer) return {};
    std::string address = workspaceAddressFromAnswer(*answer, baseDomain);
    if (address.empty()) return {};
    // Reached only with a non-empty address, so a blank answer writes nothing.
    saveWorkspace(workspaceFile, address);
    return address;
}

}  // namespace vimo
