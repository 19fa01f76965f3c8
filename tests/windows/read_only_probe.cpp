// Exits 0 when a read-only file refuses to be opened for writing here, 1 when it does not:
// Wine with root rights writes through read-only files, and tools/wine-run, run as root,
// must therefore run the tests as an unprivileged user. The tests of read-only files skip
// where they cannot be enforced; this check fails instead.
#include <windows.h>

#include <cstdio>
#include <string>

#include "standin_support.h"

int wmain() {
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) return 2;
    const std::wstring folder =
        std::wstring(temp, length) + L"vimo-read-only-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(folder.c_str(), nullptr)) return 2;
    const bool enforced = vimo::test::readOnlyFilesAreEnforced(folder);
    RemoveDirectoryW(folder.c_str());
    if (enforced) return 0;
    std::fprintf(stderr,
                 "read-only files are writable: Wine runs with root rights (run as root, "
                 "tools/wine-run must run the tests as nobody)\n");
    return 1;
}
