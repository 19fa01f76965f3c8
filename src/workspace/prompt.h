// The workspace question and the PowerShell script that asks it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vimo {

// The five-line question shown in the input dialog, lines separated by CR LF.
std::string promptText(std::string_view baseDomain);

// `text` as a PowerShell string literal that evaluates to exactly `text` in Windows
// PowerShell 5.1, whatever characters it holds.
std::string quotePowerShellString(std::string_view text);

// The script that shows the input dialog and writes the answer to standard output.
std::string dialogScript(std::string_view baseDomain);

// The arguments PowerShell is started with: -NoProfile, -Command and the dialog script.
std::vector<std::string> powerShellArguments(std::string_view baseDomain);

}  // namespace vimo
