#include "platform/program_search.h"

#include <algorithm>

#include "platform/path_join.h"

namespace vimo::platform {
namespace {

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return toLowerAscii(x) == toLowerAscii(y);
           });
}

// The extension of the last path element, dot included, or the empty text.
std::string_view extensionOf(std::string_view path) {
    const auto lastSeparator = path.find_last_of("\\/:");
    const auto elementStart = lastSeparator == std::string_view::npos ? 0 : lastSeparator + 1;
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < elementStart) return {};
    return path.substr(dot);
}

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

std::optional<Match> firstMatch(const std::vector<std::string>& paths, const FileProbe& probe,
                                ProbeDepth depth) {
    for (const auto& path : paths) {
        if (auto identity = probe(path, depth)) return Match{path, *identity};
    }
    return std::nullopt;
}

std::string resolveProgramPath(std::string_view program, const std::vector<std::string>& extensions,
                               const FileProbe& probe) {
    if (hasProgramExtension(program, extensions)) return std::string(program);
    auto match = firstMatch(candidateNames(program, extensions), probe, ProbeDepth::existence);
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
        const bool trusted = isAbsolutePath(folder);
        // The first match in a trusted folder, with nothing held back, is run as it is: its
        // identity would never be compared.
        const auto depth = trusted && !heldBack ? ProbeDepth::existence : ProbeDepth::identity;
        const auto match = firstMatch(paths, probe, depth);
        if (!match) continue;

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
    std::string file = isProgramPath(program)
                           ? resolveProgramPath(program, extensions, probe)
                           : searchForProgram(program, environment, extensions, probe);
    // Refused only once found, so that a batch file still ends the search where it stands.
    if (isBatchFile(file) || namesAStream(file)) return {};
    return file;
}

std::vector<std::string> programExtensions(std::string_view pathext) {
    if (pathext.empty()) return {".com", ".exe", ".bat", ".cmd"};
    std::vector<std::string> extensions;
    std::size_t start = 0;
    while (start <= pathext.size()) {
        auto end = pathext.find(';', start);
        if (end == std::string_view::npos) end = pathext.size();
        std::string entry(pathext.substr(start, end - start));
        // An entry holding a separator or a colon is no extension: appended to a name it
        // would lead into another folder or name a stream of another file.
        if (!entry.empty() && entry.find_first_of(":\\/") == std::string::npos) {
            std::transform(entry.begin(), entry.end(), entry.begin(), toLowerAscii);
            if (entry.front() != '.') entry.insert(entry.begin(), '.');
            extensions.push_back(std::move(entry));
        }
        start = end + 1;
    }
    return extensions;
}

std::vector<std::string> searchPathFolders(std::string_view path) {
    std::vector<std::string> folders;
    std::string current;
    bool quoted = false;
    for (const char c : path) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            if (!current.empty()) folders.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) folders.push_back(std::move(current));
    return folders;
}

bool hasExtension(std::string_view path) { return !extensionOf(path).empty(); }

bool hasProgramExtension(std::string_view path, const std::vector<std::string>& extensions) {
    const auto extension = extensionOf(path);
    if (extension.empty()) return false;
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& candidate) {
        return equalsIgnoringAsciiCase(candidate, extension);
    });
}

bool isProgramPath(std::string_view program) {
    return program.find_first_of("\\/:") != std::string_view::npos;
}

bool namesAStream(std::string_view path) {
    const std::string_view name = path.substr(path.find_last_of("\\/") + 1);
    const bool startsWithDrive = name.size() >= 2 && name[1] == ':' && name.data() == path.data();
    return name.find(':', startsWithDrive ? 2 : 0) != std::string_view::npos;
}

bool isBatchFile(std::string_view path) {
    // Windows opens "x.bat.", "x.bat  " and the stream "x.bat::$DATA" as x.bat, so the name
    // is taken as Windows takes it: up to a stream name, without trailing dots and blanks.
    std::string_view name = path.substr(path.find_last_of("\\/") + 1);
    const bool startsWithDrive = name.size() >= 2 && name[1] == ':' && name.data() == path.data();
    const auto stream = name.find(':', startsWithDrive ? 2 : 0);
    if (stream != std::string_view::npos) name = name.substr(0, stream);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    const auto extension = extensionOf(name);
    return equalsIgnoringAsciiCase(extension, ".bat") || equalsIgnoringAsciiCase(extension, ".cmd");
}

}  // namespace vimo::platform
