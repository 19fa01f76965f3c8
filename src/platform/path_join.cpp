#include "platform/path_join.h"

#include <vector>

namespace vimo::platform {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the volume prefix: "C:" or "\\server\share" (a bare "\\server" counts whole).
std::size_t volumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
    if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        std::size_t position = 2;
        for (int part = 0; part < 2 && position < path.size(); ++part) {
            while (position < path.size() && !isSeparator(path[position])) ++position;
            if (part == 0 && position < path.size()) ++position;
        }
        return position;
    }
    return 0;
}

// "C:" alone names the current folder of drive C, so "C:" + "x" is "C:x". A device-prefixed
// drive ("\\?\C:", "\\.\C:") has no current folder: it keeps its separator.
bool isBareDrive(std::string_view path) {
    return path.size() == 2 && isDriveLetter(path[0]) && path[1] == ':';
}

std::string withBackslashes(std::string_view text) {
    std::string converted(text);
    for (char& c : converted) {
        if (c == '/') c = '\\';
    }
    return converted;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    const std::size_t volume = volumeLength(path);
    std::string result = withBackslashes(path.substr(0, volume));
    std::string_view rest = path.substr(volume);
    const bool rooted = !rest.empty() && isSeparator(rest.front());

    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        const std::string_view element = rest.substr(start, end - start);
        if (element.empty() || element == ".") {
            // repeated separator or "." element
        } else if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);
            }
        } else {
            elements.push_back(element);
        }
        start = end + 1;
    }

    // A UNC prefix without its share ("\\server\") already ends in the root's separator.
    if (rooted && !result.ends_with('\\')) result += '\\';
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) result += '\\';
        result += elements[i];
    }
    if (result.empty()) return ".";
    return result;
}

std::string joinPath(std::string_view first, std::string_view second) {
    if (first.empty() && second.empty()) return {};
    if (first.empty()) return cleanPath(second);
    if (second.empty()) return cleanPath(first);

    std::string joined(first);
    const char last = first.back();
    if (isSeparator(last)) {
        // Leading separators of the second element would otherwise turn "\" + "\x" into a
        // UNC prefix.
        while (!second.empty() && isSeparator(second.front())) second.remove_prefix(1);
    } else if (!isBareDrive(first)) {
        joined += '\\';
    }
    joined += second;
    return cleanPath(joined);
}

bool isAbsolutePath(std::string_view path) {
    // A UNC or device path names its server (or "." or "?") right after the two separators;
    // "\\\x" has none, and the join cleans it to "\x", the root of the current drive.
    if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        return true;
    }
    return path.size() >= 3 && path[1] == ':' && isSeparator(path[2]) &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace vimo::platform
