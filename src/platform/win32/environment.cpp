#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/unicode.h"

namespace vimo::platform {
namespace {

// GetEnvironmentVariableW answers 0 both for an unset and for an empty variable; only the
// last error tells them apart.
std::optional<std::wstring> readVariable(std::string_view name) {
    const auto wideName = toWide(name);
    if (!wideName || wideName->find(L'\0') != std::wstring::npos) return std::nullopt;
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

}  // namespace

std::string environmentVariable(std::string_view name) {
    const auto value = readVariable(name);
    return value ? toUtf8(*value) : std::string();
}

bool environmentVariableExists(std::string_view name) { return readVariable(name).has_value(); }

}  // namespace vimo::platform
