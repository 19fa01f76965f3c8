#include "platform/command_line.h"

#include <algorithm>

namespace vimo::platform {
namespace {

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return toLowerAscii(x) == toLowerAscii(y);
           });
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The extension of the last path element, dot included, or the empty text.
std::string_view extensionOf(std::string_view path) {
    const auto lastSeparator = path.find_last_of("\\/:");
    const auto elementStart = lastSeparator == std::string_view::npos ? 0 : lastSeparator + 1;
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < elementStart) return {};
    return path.substr(dot);
}

}  // namespace

std::string quoteArgument(std::string_view element) {
    if (element.empty()) return "\"\"";
    const bool wrap = element.find_first_of(" \t") != std::string_view::npos;
    if (!wrap && element.find_first_of("\"\\") == std::string_view::npos) {
        return std::string(element);
    }
    std::string quoted;
    quoted.reserve(element.size() + 8);
    if (wrap) quoted += '"';
    std::size_t backslashes = 0;
    for (const char c : element) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only right before a double quote.
        const std::size_t written = c == '"' ? backslashes * 2 + 1 : backslashes;
        quoted.append(written, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(wrap ? backslashes * 2 : backslashes, '\\');
    if (wrap) quoted += '"';
    return quoted;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = quoteArgument(program);
    for (const auto& argument : arguments) {
        line += ' ';
        line += quoteArgument(argument);
    }
    return line;
}

std::vector<std::string> programExtensions(std::string_view pathext) {
    std::vector<std::string> extensions;
    std::size_t start = 0;
    while (start <= pathext.size()) {
        auto end = pathext.find(';', start);
        if (end == std::string_view::npos) end = pathext.size();
        std::string entry(pathext.substr(start, end - start));
        if (!entry.empty()) {
            std::transform(entry.begin(), entry.end(), entry.begin(), toLowerAscii);
            if (entry.front() != '.') entry.insert(entry.begin(), '.');
            extensions.push_back(std::move(entry));
        }
        start = end + 1;
    }
    if (extensions.empty()) return {".com", ".exe", ".bat", ".cmd"};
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

bool isAbsolutePath(std::string_view path) {
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
    return path.size() >= 3 && path[1] == ':' && isSeparator(path[2]) &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace vimo::platform
