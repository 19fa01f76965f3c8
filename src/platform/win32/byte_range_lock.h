// The byte-range lock call of the whole-file locks, alone in its own file so that a test
// program can link a stand-in for it: a file system without byte-range locks (some network
// and WebDAV redirectors) cannot be made under test.
#pragma once

#include <windows.h>

namespace vimo::platform {

// LockFileEx over every byte the file can have, with `flags` (LOCKFILE_*). Sets the last
// error on failure.
bool lockWholeFile(HANDLE file, DWORD flags);

}  // namespace vimo::platform
