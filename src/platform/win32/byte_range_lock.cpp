#include "platform/win32/byte_range_lock.h"

namespace vimo::platform {

bool lockWholeFile(HANDLE file, DWORD flags) {
    OVERLAPPED whole{};
    return LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole) != FALSE;
}

}  // namespace vimo::platform
