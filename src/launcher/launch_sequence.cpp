#include "launcher/launch_sequence.h"

#include "browser/browser.h"
#include "launcher/launcher_data.h"
#include "launcher/workspace_file.h"
#include "platform/path_join.h"
#include "platform/platform.h"
#include "platform/win32/start_trace.h"
#include "workspace/ask_workspace.h"

namespace vimo {
namespace {

std::string settleWorkspaceAddress(const std::string& workspaceFile) {
    if constexpr (isTenantBuild) {
        saveWorkspace(workspaceFile, defaultURL());
        return std::string(defaultURL());
    } else {
        std::string address = readWorkspace(workspaceFile);
        if (address.empty()) address = askWorkspace(workspaceFile);
        if (address.empty()) address = defaultURL();
        return address;
    }
}

}  // namespace

void runLaunchSequence() {
    const std::string dataDirectory =
        platform::joinPath(platform::environmentVariable("APPDATA"), "Vimo");
    const std::string profileDirectory = platform::joinPath(dataDirectory, "profile");
    const std::string workspaceFile = platform::joinPath(dataDirectory, "workspace");
    platform::createDirectoryTree(profileDirectory);

    const std::string address = settleWorkspaceAddress(workspaceFile);

    const std::string browser = findBrowser();
    VIMO_TRACE("address of " + std::to_string(address.size()) + " bytes, browser " +
               (browser.empty() ? std::string("none") : browser));
    if (!browser.empty()) {
        launchAppWindow(browser, address, profileDirectory);
    } else {
        openWithDefaultHandler(address);
    }
}

}  // namespace vimo
