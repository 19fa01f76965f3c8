// The first-start question: which workspace to open.
#pragma once

#include <string>

namespace vimo {

// Asks through PowerShell's input dialog, saves the address of a usable answer in the
// workspace file and returns it. The empty text when the dialog gave no slug or failed.
std::string askWorkspace(const std::string& workspaceFile);

}  // namespace vimo
