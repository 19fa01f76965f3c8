// Program search over a made-up file system: for a bare program name, the file that runs is
// one that the file system has (never a directory), found through an absolute PATH folder
// (never in the current directory or a relative PATH folder), and never a batch file.
//
// The input chooses the program name, the PATH folders, PATHEXT, whether the current
// directory is searched, and the files and directories with the identities that tell which
// paths reach the same file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/path_join.h"
#include "platform/program_search.h"

namespace {

using vimo::platform::FileIdentity;

// clang-format off
const char* const folderPool[] = {
    "",  // the current directory
    "C:\\bin", "c:/Tools/", "D:\\", "C:\\w", "\\\\srv\\share", "\\\\?\\C:\\x", "C:\\bin\\..\\w",
    "bin", ".", "..\\up", "C:rel", "\\rooted", ".\\C:\\bin", "C:\\a;b", "C:\\w\\."};
const char* const namePool[] = {"tool", "Tool", "t", "tool.v2", "a b", "x.y.z", "run", "."};
const char* const extensionPool[] = {
    "", ".exe", ".EXE", ".com", ".bat", ".BAT", ".Cmd", ".cmd", ".ps1", ".exe.bat", "exe", ".",
    ".bat.", ".cmd ", ".bat::$DATA", ".exe:s", ":s.exe"};
// clang-format on

template <std::size_t N>
std::string pick(FuzzedDataProvider& input, const char* const (&pool)[N]) {
    return pool[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "C:\..." or "\\...": a path that does not depend on the current directory or drive.
bool isFullyQualified(std::string_view path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
    return path.size() >= 3 && path[1] == ':' && separator(path[2]) &&
           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

struct Entry {
    FileIdentity identity;
    bool directory = false;
};

// Paths in lower case, as Windows compares them.
using FakeFileSystem = std::map<std::string, Entry>;

std::string programName(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) return input.ConsumeRandomLengthString(12);
    std::string name = pick(input, namePool);
    if (input.ConsumeBool()) name += pick(input, extensionPool);
    return name;
}

std::string pathValue(FuzzedDataProvider& input, std::vector<std::string>& folders) {
    std::string value;
    const auto count = input.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < count; ++i) {
        std::string folder =
            input.ConsumeBool() ? pick(input, folderPool) : input.ConsumeRandomLengthString(10);
        folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
        if (!value.empty()) value += ';';
        value += folder.find(';') == std::string::npos ? folder : '"' + folder + '"';
        if (!folder.empty()) folders.push_back(folder);
    }
    return value;
}

std::string pathextValue(FuzzedDataProvider& input) {
    std::string value;
    const auto count = input.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < count; ++i) value += pick(input, extensionPool) + ";";
    return value;
}

void addEntries(FuzzedDataProvider& input, std::string_view program,
                const std::vector<std::string>& folders, FakeFileSystem& files) {
    const auto count = input.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < count && !folders.empty(); ++i) {
        const std::string& folder =
            folders[input.ConsumeIntegralInRange<std::size_t>(0, folders.size() - 1)];
        const std::string name = input.ConsumeBool()
                                     ? std::string(program) + pick(input, extensionPool)
                                     : pick(input, namePool);
        const Entry entry{{1, input.ConsumeIntegralInRange<std::uint64_t>(0, 3)},
                          input.ConsumeBool()};
        files.emplace(lowerAscii(vimo::platform::joinPath(folder, name)), entry);
    }
}

// Windows opens "x.bat.", "x.bat " and the stream "x.bat::$DATA" as the batch file x.bat.
bool isBatchFile(const std::string& path) {
    std::string name = lowerAscii(path.substr(path.find_last_of("\\/") + 1));
    const bool drive = name.size() >= 2 && name[1] == ':' && name.size() == path.size();
    name = name.substr(0, name.find(':', drive ? 2 : 0));
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name.ends_with(".bat") || name.ends_with(".cmd");
}

// A ":" in the file name part, other than the colon of a drive the path begins with, names an
// alternate data stream of another file.
bool namesAStream(const std::string& path) {
    const std::string name = path.substr(path.find_last_of("\\/") + 1);
    const bool drive = name.size() >= 2 && name[1] == ':' && name.size() == path.size();
    return name.find(':', drive ? 2 : 0) != std::string::npos;
}

// The case at hand, for the report of a broken property; NUL bytes show as "\0".
void describe(const std::string& program, const vimo::platform::SearchEnvironment& environment,
              const FakeFileSystem& files, const std::string& resolved) {
    const auto shown = [](std::string text) {
        for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0'))
            text.replace(nul, 1, "\\0");
        return text;
    };
    std::fprintf(stderr, "program [%s] PATH [%s] PATHEXT [%s] current directory %s\n",
                 shown(program).c_str(), shown(environment.path).c_str(),
                 shown(environment.pathext).c_str(),
                 environment.searchCurrentDirectory ? "searched" : "not searched");
    for (const auto& [path, entry] : files) {
        std::fprintf(stderr, "  [%s] file %llu%s\n", shown(path).c_str(),
                     static_cast<unsigned long long>(entry.identity.index),
                     entry.directory ? ", a directory" : "");
    }
    std::fprintf(stderr, "resolved to [%s]\n", shown(resolved).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vimo::fuzz::check;
    FuzzedDataProvider input(data, size);
    const std::string program = programName(input);
    if (program.empty() || program.find_first_of("\\/:") != std::string::npos) return -1;

    std::vector<std::string> folders;
    vimo::platform::SearchEnvironment environment;
    environment.path = pathValue(input, folders);
    environment.pathext = pathextValue(input);
    environment.searchCurrentDirectory = input.ConsumeBool();
    folders.emplace_back();  // files in the current directory, searched or not

    FakeFileSystem files;
    addEntries(input, program, folders, files);
    const vimo::platform::FileProbe probe = [&](const std::string& path,
                                                vimo::platform::ProbeDepth depth) {
        const auto found = files.find(lowerAscii(path));
        if (found == files.end() || found->second.directory) return std::optional<FileIdentity>();
        // Where only existence was asked, an identity that no file of the fake has.
        if (depth == vimo::platform::ProbeDepth::existence) {
            return std::optional<FileIdentity>(FileIdentity{~0ull, ~0ull});
        }
        return std::optional<FileIdentity>(found->second.identity);
    };

    const std::string resolved = vimo::platform::resolveProgram(program, environment, probe);
    if (resolved.empty()) return 0;
    const auto found = files.find(lowerAscii(resolved));
    const bool good = found != files.end() && !found->second.directory &&
                      isFullyQualified(resolved) && !isBatchFile(resolved) &&
                      !namesAStream(resolved);
    if (!good) describe(program, environment, files, resolved);
    check(found != files.end(), "only an existing file runs");
    check(!found->second.directory, "never a directory");
    // A file found in the current directory or through a relative folder has a relative path.
    check(isFullyQualified(resolved),
          "never a file in the current directory or a relative PATH folder");
    check(!isBatchFile(resolved), "never a batch file");
    check(!namesAStream(resolved), "never a stream");
    return 0;
}
