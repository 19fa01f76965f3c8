// Starts the argument echo (argv_echo.cpp) with a given command line and reads back what it
// received.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vimo::differential {

struct EchoReply {
    std::wstring commandLine;             // as GetCommandLineW gave it
    std::vector<std::wstring> arguments;  // wmain's argv, the program's name first
};

// Runs `echo` with `commandLine` through CreateProcessW. Nothing, with `problem` set, when
// it could not be started, failed, or answered in a broken frame.
std::optional<EchoReply> runEcho(const std::wstring& echo, std::wstring commandLine,
                                 std::string& problem);

}  // namespace vimo::differential
