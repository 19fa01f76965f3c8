#include "platform/program_search.h"

#include "platform/command_line.h"
#include "platform/path_join.h"

namespace vimo::platform {
namespace {

struct Match {
    std::string path;
    FileIdentity identity;
};

// The names tried in one folder: the name itself when it has an extension of its own, then
// the name with each program extension.
std::vector<std::string> candidateNames(std::string_view program,
                                        const std::vector<std::string>& extensions) {
    std::vector<std::string> names;
    if (hasExtension(program)) names.emplace_back(program);
    for (const auto& extension : extensions) names.push_back(std::string(program) + extension);
    return names;
}

std::optional<Match> firstMatch(const std::vector<std::string>& paths, const FileProbe& probe) {
    for (const auto& path : paths) {
        if (auto identity = probe(path)) return Match{path, *identity};
    }
    return std::nullopt;
}

std::string resolveProgramPath(std::string_view program, const std::vector<std::string>& extensions,
                               const FileProbe& probe) {
    if (hasProgramExtension(program, extensions)) return std::string(program);
    auto match = firstMatch(candidateNames(program, extensions), probe);
    return match ? match->path : std::string();
}

std::string searchForProgram(std::string_view program, const SearchEnvironment& environment,
                             const std::vector<std::string>& extensions, const FileProbe& probe) {
    std::vector<std::string> folders;
    if (environment.searchCurrentDirectory) folders.emplace_back();  // the current directory
    for (auto& folder : searchPathFolders(environment.path)) folders.push_back(std::move(folder));

    const auto names = candidateNames(program, extensions);
    std::optional<FileIdentity> heldBack;
    for (const auto& folder : folders) {
        std::vector<std::string> paths;
        for (const auto& name : names) paths.push_back(joinPath(folder, name));
        const auto match = firstMatch(paths, probe);
        if (!match) continue;

        const bool trusted = isAbsolutePath(folder);
        if (heldBack) {
            // Something in an untrusted folder came first: only that very file may run.
            if (match->identity != *heldBack) return {};
            if (trusted) return match->path;
            continue;
        }
        if (trusted) return match->path;
        heldBack = match->identity;
    }
    return {};
}

}  // namespace

std::string resolveProgram(std::string_view program, const SearchEnvironment& environment,
                           const FileProbe& probe) {
    const auto extensions = programExtensions(environment.pathext);
    if (isProgramPath(program)) return resolveProgramPath(program, extensions, probe);
    return searchForProgram(program, environment, extensions, probe);
}

}  // namespace vimo::platform
