#include <windows.h>

#include "launcher/launch_sequence.h"
#include "platform/win32/start_trace.h"

// No console, no window, no arguments read, and exit status 0 whatever happens.
// (The launcher's code is compiled as the whole program: what the C runtime calls must be
// marked as seen from outside.)
[[gnu::externally_visible]] int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Probing a drive with no medium must not bring up a system dialog. The thread error
    // mode, unlike the process one, is not passed on to the programs started from here.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, nullptr);
    VIMO_TRACE("launcher begins");
    try {
        vimo::runLaunchSequence();
    } catch (...) {
        // Out of memory or any other surprise: the launcher still ends quietly.
        VIMO_TRACE("launcher caught an exception");
    }
    VIMO_TRACE("launcher ends");
    return 0;
}
