#include "platform/win32/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/win32/handle.h"
#include "platform/win32/unicode.h"

namespace vimo::platform {
namespace {

constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD ioChunk = 1u << 20;

// Opening with backup semantics works for directories too, and the information read from
// the handle is that of the link's target.
std::optional<BY_HANDLE_FILE_INFORMATION> queryFileInformation(const std::string& path) {
    const std::wstring widePath = toWide(path);
    if (widePath.empty() || widePath.find(L'\0') != std::wstring::npos) return std::nullopt;
    UniqueHandle file(CreateFileW(widePath.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    return information;
}

bool isDirectory(const BY_HANDLE_FILE_INFORMATION& information) {
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string parentOf(const std::string& path) {
    const auto separator = path.find_last_of("\\/");
    if (separator == std::string::npos || separator == 0) return {};
    if (path[separator - 1] == ':') return {};  // the root of a drive
    return path.substr(0, separator);
}

bool createDirectory(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::wstring> widePathOf(const std::string& path) {
    std::wstring wide = toWide(path);
    if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return std::nullopt;
    return wide;
}

}  // namespace

bool createDirectoryTree(const std::string& path) {
    const auto widePath = widePathOf(path);
    if (!widePath) return false;
    if (createDirectory(*widePath)) return true;
    if (GetLastError() != ERROR_PATH_NOT_FOUND) return false;
    const std::string parent = parentOf(path);
    if (parent.empty() || !createDirectoryTree(parent)) return false;
    return createDirectory(*widePath);
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const auto widePath = widePathOf(path);
    if (!widePath) return std::nullopt;
    UniqueHandle file(CreateFileW(widePath->c_str(), GENERIC_READ, shareReadWrite, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;

    // Sized for the whole file plus one byte, so that a file that did not grow meanwhile is
    // read in one call and its end seen in the next; a file that did grow is read on.
    LARGE_INTEGER size{};
    std::size_t expected = 0;
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
        expected = static_cast<std::size_t>(size.QuadPart);
    }
    std::string content(std::max<std::size_t>(expected + 1, 4096), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) content.resize(content.size() * 2);
        const DWORD room =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - used, ioChunk));
        DWORD read = 0;
        if (!ReadFile(file.get(), content.data() + used, room, &read, nullptr)) return std::nullopt;
        if (read == 0) break;
        used += read;
    }
    content.resize(used);
    return content;
}

bool writeWholeFile(const std::string& path, std::string_view content) {
    const auto widePath = widePathOf(path);
    if (!widePath) return false;
    // OPEN_ALWAYS and an explicit truncation keep the attributes of an existing file;
    // CREATE_ALWAYS would replace them, and refuses hidden files outright.
    UniqueHandle file(CreateFileW(widePath->c_str(), GENERIC_WRITE, shareReadWrite, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    if (!SetEndOfFile(file.get())) return false;
    while (!content.empty()) {
        const DWORD length = static_cast<DWORD>(std::min<std::size_t>(content.size(), ioChunk));
        DWORD written = 0;
        if (!WriteFile(file.get(), content.data(), length, &written, nullptr) || written == 0) {
            return false;
        }
        content.remove_prefix(written);
    }
    return true;
}

PathKind queryPathKind(const std::string& path) {
    // The attributes are one cheap call and answer for nearly every path; only a link needs
    // opening to learn what it leads to.
    const auto widePath = widePathOf(path);
    if (!widePath) return PathKind::missing;
    const DWORD attributes = GetFileAttributesW(widePath->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::directory : PathKind::file;
    }
    const auto information = queryFileInformation(path);
    if (!information) return PathKind::missing;
    return isDirectory(*information) ? PathKind::directory : PathKind::file;
}

std::optional<FileIdentity> queryFileIdentity(const std::string& path) {
    const auto information = queryFileInformation(path);
    if (!information || isDirectory(*information)) return std::nullopt;
    return FileIdentity{
        information->dwVolumeSerialNumber,
        (std::uint64_t{information->nFileIndexHigh} << 32) | information->nFileIndexLow};
}

}  // namespace vimo::platform
