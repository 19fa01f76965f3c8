// An account of how a start went, one line an event, for test builds only. Compiled in with
// VIMO_START_TRACE, each event is appended to the file that the environment variable
// VIMO_START_TRACE names; without the macro every VIMO_TRACE vanishes, so a product build
// neither computes nor writes anything.
#pragma once

#ifdef VIMO_START_TRACE

#include <string>

namespace vimo::platform {

// Appends "pid=<this process> <event>" and a line break. Keeps GetLastError as it was.
void traceStartEvent(const std::string& event);

}  // namespace vimo::platform

#define VIMO_TRACE(event) ::vimo::platform::traceStartEvent(event)

#else

#define VIMO_TRACE(event) ((void)0)

#endif
