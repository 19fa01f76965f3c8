// Opening the workspace: in a browser's app window, or with the system's URL opener.
#pragma once

#include <string>

namespace vimo {

// The first installed browser in order of preference, or the empty text.
std::string findBrowser();

// Starts the browser on the workspace address in an app window on the given profile.
void launchAppWindow(const std::string& browserPath, const std::string& workspaceAddress,
                     const std::string& profileDirectory);

// Hands the address to whatever the system opens URLs with; an address that is not an
// http or https one opens nothing.
void openWithDefaultHandler(const std::string& workspaceAddress);

}  // namespace vimo
