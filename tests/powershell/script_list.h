// The list of dialog scripts that tests/powershell/check_dialog_scripts.ps1 reads: one JSON
// object a line, every character outside printable ASCII written as \uXXXX, so the file is
// plain ASCII whatever the scripts hold.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::test {

struct DialogScriptCase {
    std::string name;    // what the case is, for the report
    std::string domain;  // the service domain whose prompt the script must show (UTF-8)
    std::string script;  // the script as PowerShell receives it (UTF-8)
    std::string fault;   // empty for a script that must pass; else how it was broken on purpose
};

// `utf8` as a JSON string; each byte at which no valid UTF-8 sequence begins becomes U+FFFD,
// as the launcher's conversion to UTF-16 makes it.
std::string jsonString(std::string_view utf8);

void writeCase(std::ostream& out, const DialogScriptCase& entry);

// The launcher's script with its prompt literal quoted wrongly on purpose, one case for each
// mistake a quoting function could make; the check must turn down every one. The scripts are
// as the launcher would pass them, before the command line.
std::vector<DialogScriptCase> brokenOnPurpose();

}  // namespace vimo::test
