// What the launcher replaces of the C++ runtime, to stay small and silent.
//
// The library's own versions of these functions build std::logic_error and friends, whose
// messages are kept in a second, copy-on-write string type: linking them brings in some
// 30 KB of string code the launcher never otherwise uses. Defined here, they keep the
// library's versions out of the exe (the linker takes an archive member only for a symbol
// still missing). Should a library member that defines them ever be linked in all the same,
// the link fails on the duplicate definitions rather than growing quietly.
#include <windows.h>

#include <new>

#include "platform/win32/start_trace.h"

// The launcher's code is compiled as the whole program, which would make these its own: the
// library's members that call them must find them too.
#define VIMO_RUNTIME [[gnu::externally_visible]]

namespace {

// A fault in the program itself: end quietly with status 0, as any stray exception would.
[[noreturn]] void endQuietly() {
    VIMO_TRACE("launcher ends quietly on a library fault");
    ExitProcess(0);
}

}  // namespace

namespace std {

// Asking for more than can exist is running out of memory, which the reads of the workspace
// file and of the dialog's answer treat as a read that failed.
VIMO_RUNTIME void __throw_bad_alloc() { throw bad_alloc(); }
VIMO_RUNTIME void __throw_length_error(const char*) { throw bad_alloc(); }
VIMO_RUNTIME void __throw_bad_array_new_length() { throw bad_alloc(); }

VIMO_RUNTIME void __throw_bad_exception() { endQuietly(); }
VIMO_RUNTIME void __throw_bad_cast() { endQuietly(); }
VIMO_RUNTIME void __throw_bad_typeid() { endQuietly(); }
VIMO_RUNTIME void __throw_logic_error(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_domain_error(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_invalid_argument(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_out_of_range(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_out_of_range_fmt(const char*, ...) { endQuietly(); }
VIMO_RUNTIME void __throw_runtime_error(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_range_error(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_overflow_error(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_underflow_error(const char*) { endQuietly(); }
VIMO_RUNTIME void __throw_bad_function_call() { endQuietly(); }

}  // namespace std

// std::terminate would otherwise print a demangled message to a console this program never
// has; this handler keeps the exit status and the demangler out of the exe.
namespace __gnu_cxx {
VIMO_RUNTIME void __verbose_terminate_handler() {
    VIMO_TRACE("launcher ends quietly in std::terminate");
    ExitProcess(0);
}
}  // namespace __gnu_cxx
