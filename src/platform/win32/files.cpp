#include "platform/win32/files.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/byte_range_lock.h"
#include "platform/win32/handle.h"
#include "platform/win32/unicode.h"

namespace vimo::platform {
namespace {

constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD ioChunk = 1u << 20;

// The path for the system, or nothing when it cannot be one: empty, holding a NUL, or not
// convertible.
std::optional<std::wstring> widePathOf(const std::string& path) {
    auto wide = toWide(path);
    if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
    return wide;
}

// Opening with backup semantics works for directories too, and the information read from
// the handle is that of the link's target.
std::optional<BY_HANDLE_FILE_INFORMATION> queryFileInformation(const std::string& path) {
    const auto widePath = widePathOf(path);
    if (!widePath) return std::nullopt;
    UniqueHandle file(CreateFileW(widePath->c_str(), FILE_READ_ATTRIBUTES,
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

// Where the parent of `path` ends, or nothing for a path without one (a bare name, a drive
// root, a UNC or device prefix).
std::optional<std::size_t> parentEnd(std::wstring_view path) {
    const auto separator = path.find_last_of(L"\\/");
    if (separator == std::wstring_view::npos || separator == 0) return std::nullopt;
    if (path[separator - 1] == L':') return std::nullopt;  // the root of a drive
    return separator;
}

bool createDirectory(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

enum class LockKind { shared, exclusive };

// A byte-range lock over every byte a file can have, held while a whole file is read or
// rewritten. Other handles keep their access (the sharing mode allows reading and writing),
// but two launchers that rewrite the file at once take turns, so that one can never write
// its address over the start of another's: without it, truncate-truncate-write-write leaves
// the tail of a longer address behind a shorter one. A reader waits for a rewrite to end
// instead of reading it half done. The wait is bounded: a lock that some other program keeps
// makes the operation fail, as any other refusal would.
// Only the failures that say "not supported" mean that the file system offers no byte-range
// locks at all: network and WebDAV redirectors answer ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION
// (STATUS_INVALID_DEVICE_REQUEST, STATUS_NOT_IMPLEMENTED) or ERROR_CALL_NOT_IMPLEMENTED. There
// the file is read and written without a lock, uncoordinated, rather than not at all. Every
// other failure, ERROR_LOCK_VIOLATION or a passing one such as ERROR_NOT_ENOUGH_MEMORY, is
// treated as contention: tried again within the wait, then refused, so that two launchers
// never truncate and write the file without each other's lock on a file system that has them.
bool meansNoByteRangeLocks(DWORD error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

class WholeFileLock {
public:
    WholeFileLock(HANDLE file, LockKind kind) : file_(file) {
        const DWORD flags =
            LOCKFILE_FAIL_IMMEDIATELY | (kind == LockKind::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            if (lockWholeFile(file_, flags)) {
                state_ = State::locked;
                return;
            }
            if (meansNoByteRangeLocks(GetLastError())) {
                state_ = State::unsupported;
                return;
            }
            if (GetTickCount64() - start >= lockWaitMilliseconds) return;
            Sleep(1);
        }
    }
    WholeFileLock(const WholeFileLock&) = delete;
    WholeFileLock& operator=(const WholeFileLock&) = delete;
    ~WholeFileLock() {
        if (state_ != State::locked) return;
        OVERLAPPED whole{};
        UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    }
    // True when the file may be used: locked, or on a file system without locks.
    explicit operator bool() const { return state_ != State::heldElsewhere; }

private:
    static constexpr ULONGLONG lockWaitMilliseconds = 2000;
    enum class State { heldElsewhere, locked, unsupported };

    HANDLE file_;
    State state_ = State::heldElsewhere;
};

}  // namespace

bool createDirectoryTree(const std::string& path) {
    const auto widePath = widePathOf(path);
    if (!widePath) return false;
    // Walks up to the first folder that exists or can be made, then creates the rest on the
    // way down. A loop, not recursion: a path can hold thousands of levels.
    std::vector<std::size_t> missing;
    std::size_t end = widePath->size();
    while (!createDirectory(widePath->substr(0, end))) {
        if (GetLastError() != ERROR_PATH_NOT_FOUND) return false;
        const auto parent = parentEnd(std::wstring_view(*widePath).substr(0, end));
        if (!parent) return false;
        missing.push_back(end);
        end = *parent;
    }
    while (!missing.empty()) {
        if (!createDirectory(widePath->substr(0, missing.back()))) return false;
        missing.pop_back();
    }
    return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const auto widePath = widePathOf(path);
    if (!widePath) return std::nullopt;
    UniqueHandle file(CreateFileW(widePath->c_str(), GENERIC_READ, shareReadWrite, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    const WholeFileLock lock(file.get(), LockKind::shared);
    if (!lock) return std::nullopt;

    try {
        // Sized for the whole file plus one byte, so that a file that did not grow meanwhile
        // is read in one call and its end seen in the next; a file that did grow is read on.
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
            if (!ReadFile(file.get(), content.data() + used, room, &read, nullptr)) {
                return std::nullopt;
            }
            if (read == 0) break;
            used += read;
        }
        content.resize(used);
        return content;
    } catch (const std::bad_alloc&) {
        // A file too big for memory is a read that failed, not the end of the start.
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

bool writeWholeFile(const std::string& path, std::string_view content) {
    const auto widePath = widePathOf(path);
    if (!widePath) return false;
    // OPEN_ALWAYS and an explicit truncation keep the attributes of an existing file;
    // CREATE_ALWAYS would replace them, and refuses hidden files outright.
    UniqueHandle file(CreateFileW(widePath->c_str(), GENERIC_WRITE, shareReadWrite, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    const WholeFileLock lock(file.get(), LockKind::exclusive);
    if (!lock) return false;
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
