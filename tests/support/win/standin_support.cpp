/*
 * Gives test programs text conversion, folder handling and record reading built straight on Win32
 * calls and the standard library. Text is UTF-8 in records and UTF-16 at the Win32 boundary, with
 * widen and narrow going between the two. Folder helpers ignore the results of single create and
 * delete calls; makeDirectories judges success by the state it finds at the end.
 */
#include "standin_support.h"

#include <windows.h>

#include <algorithm>

namespace vimo::test {
namespace {

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
        } else if (text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            // Together with the loop's own step this passes all four characters of \xHH.
            i += 3;
        }
    }
    return out;
}

}  // namespace

// The first call measures, the second fills. The explicit size keeps embedded NULs and leaves no
// terminator in the result; empty text returns early because the API treats a size of 0 as an
// error. With flags 0, invalid bytes are replaced rather than refused.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

bool makeDirectories(const std::wstring& path) {
    // The search starts at index 3 to pass the root's backslash: for C:\a\b the loop creates C:\a,
    // and the call after it creates C:\a\b.
    for (std::size_t i = path.find(L'\\', 3); i != std::wstring::npos;
         i = path.find(L'\\', i + 1)) {
        CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    CreateDirectoryW(path.c_str(), nullptr);
    // Creating a folder that already exists fails too, so the attributes decide, not the return
    // value. A plain file at the path gives false.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // Following "." or ".." would recurse into this same folder or climb out of it.
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            // DeleteFileW and RemoveDirectoryW refuse read-only entries, so the attribute goes
            // first.
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &entry));
        // The search handle keeps the folder open, so it must be closed before the folder can be
        // removed.
        FindClose(search);
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path.c_str());
}

std::wstring windowsPathFromArgument(std::wstring argument) {
    // /tmp/a becomes Z:\tmp\a; a relative a/b gets no drive and becomes a\b.
    if (!argument.empty() && argument.front() == L'/') argument = L"Z:" + argument;
    std::replace(argument.begin(), argument.end(), L'/', L'\\');
    return argument;
}

Record parseRecord(std::string_view text) {
    Record record;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Only the first '=' splits the line, so a value may hold more of them. Each "arg" line
        // adds an argument in file order; for the other keys a later line replaces an earlier one.
        // Text that is no number under a numeric key makes the conversion throw.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        const std::string value = unescape(line.substr(equals + 1));
        if (key == "image") record.image = value;
        if (key == "commandLine") record.commandLine = value;
        if (key == "arg") record.arguments.push_back(value);
        if (key == "flags") record.flags = std::stoul(value);
        if (key == "showWindow") record.showWindow = static_cast<unsigned>(std::stoul(value));
        if (key == "stdin") record.standardInput = value;
        if (key == "stdout") record.standardOutput = value;
        if (key == "stderr") record.standardError = value;
        if (key == "canary") record.canary = value;
        if (key == "directory") record.directory = value;
        if (key == "created") record.created = std::stoull(value);
        if (key == "console") record.console = value;
        if (key == "job") record.job = value;
        if (key == "priority") record.priority = std::stoul(value);
    }
    return record;
}

bool readOnlyFilesAreEnforced(const std::wstring& folder) {
    const std::wstring probe = folder + L"\\read-only-probe";
    // The creating handle may write despite the read-only attribute, so only a second open tests
    // it. The first handle shares nothing and must be closed before that, or the second open would
    // fail for sharing reasons and look like enforcement.
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_READONLY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return true;
    CloseHandle(file);
    HANDLE again = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool enforced = again == INVALID_HANDLE_VALUE;
    if (!enforced) CloseHandle(again);
    // Without this the probe could not be deleted where read-only is enforced.
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(probe.c_str());
    return enforced;
}

}  // namespace vimo::test
