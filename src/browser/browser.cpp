#include "browser/browser.h"

#include "browser/candidates.h"
#include "browser/web_address.h"
#include "platform/platform.h"

namespace vimo {

std::string findBrowser() {
    for (auto& path : browserCandidatePaths(
             [](std::string_view name) { return platform::environmentVariable(name); })) {
        if (platform::queryPathKind(path) == platform::PathKind::file) return path;
    }
    return {};
}

void launchAppWindow(const std::string& browserPath, const std::string& workspaceAddress,
                     const std::string& profileDirectory) {
    platform::startProgram(
        browserPath,
        {"--app=" + workspaceAddress, "--user-data-dir=" + profileDirectory, "--no-first-run"},
        platform::FirstWindow::hidden);
}

void openWithDefaultHandler(const std::string& workspaceAddress) {
    if (!isWebAddress(workspaceAddress)) return;
    platform::startProgram("rundll32", {"url.dll,FileProtocolHandler", workspaceAddress},
                           platform::FirstWindow::normal);
}

}  // namespace vimo
