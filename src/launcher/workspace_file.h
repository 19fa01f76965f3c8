// The workspace file: exactly the bytes of one workspace address.
#pragma once

#include <string>
#include <string_view>

namespace vimo {

// The saved address with white space trimmed from both ends, or the empty text when the file
// is missing, unreadable or blank. Nothing inside the address is changed.
std::string readWorkspace(const std::string& workspaceFile);

// Makes the file hold exactly `address`, in place. A failure is silently ignored.
void saveWorkspace(const std::string& workspaceFile, std::string_view address);

}  // namespace vimo
