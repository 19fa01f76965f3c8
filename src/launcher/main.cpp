#include <windows.h>

#include "launcher/launch_sequence.h"

// No console, no window, no arguments read, and exit status 0 whatever happens.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Probing a drive with no medium must not bring up a system dialog. The thread error
    // mode, unlike the process one, is not passed on to the programs started from here.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, nullptr);
    try {
        vimo::runLaunchSequence();
    } catch (...) {
        // Out of memory or any other surprise: the launcher still ends quietly.
    }
    return 0;
}
