// Writes the dialog scripts for the PowerShell parser check: for every hostile service domain
// and for the domain compiled into the release build, the script exactly as powershell.exe
// receives it, after the launcher's command-line quoting and the CommandLineToArgvW rules.
// The scripts broken on purpose follow, which the check must turn down.
//   vimo_dialog_scripts OUTPUT.jsonl
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "argv_parser.h"
#include "hostile_domains.h"
#include "platform/command_line.h"
#include "release/launcher/build_settings.h"
#include "script_list.h"
#include "workspace/prompt.h"

namespace vimo::test {
namespace {

// The script argument that powershell.exe reads from the launcher's command line.
std::optional<std::string> receivedScript(const std::vector<std::string>& arguments) {
    const auto argv = parseCommandLine(platform::buildCommandLine("powershell", arguments));
    if (argv.size() != 4 || argv[1] != "-NoProfile" || argv[2] != "-Command") return std::nullopt;
    return argv[3];
}

bool writeAll(std::ostream& out) {
    int serial = 0;
    auto add = [&](std::string name, std::string_view domain, const std::string& script,
                   std::string_view fault) {
        const auto received = receivedScript({"-NoProfile", "-Command", script});
        if (!received) {
            std::cerr << name << ": the command line does not read back as three arguments\n";
            return false;
        }
        writeCase(out, {std::move(name), std::string(domain), *received, std::string(fault)});
        return true;
    };
    bool ok = true;
    for (const auto domain : hostileDomains) {
        ok &= add("hostile domain " + std::to_string(++serial), domain, dialogScript(domain), "");
    }
    ok &= add("the release build's VIMO_BASE_DOMAIN", release::baseDomain,
              dialogScript(release::baseDomain), "");
    for (auto& broken : brokenOnPurpose()) {
        ok &= add(std::move(broken.name), broken.domain, broken.script, broken.fault);
    }
    return ok;
}

}  // namespace
}  // namespace vimo::test

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vimo_dialog_scripts OUTPUT.jsonl\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    if (!vimo::test::writeAll(out) || !out.flush()) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
