// Process starts of the Windows-side tests, which run under Wine.
#pragma once

#include <windows.h>

namespace vimo::wintest {

// Wine, on a busy machine, now and then fails a process start with ERROR_INTERNAL_ERROR that
// the same start a moment later does not meet. A test that starts a program to see what it
// does learns nothing from such a failure, so `start` (a call of CreateProcessW) is tried
// again a few times; any other failure, and the last one, is left to the caller, with its
// error code still in GetLastError.
template <typename Start>
BOOL startRetryingWineHiccups(Start start) {
    for (DWORD attempt = 1;; ++attempt) {
        const BOOL started = start();
        if (started || attempt == 5 || GetLastError() != ERROR_INTERNAL_ERROR) return started;
        Sleep(200 * attempt);
    }
}

}  // namespace vimo::wintest
