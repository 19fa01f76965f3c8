// File-system queries shared by the Win32 layer.
#pragma once

#include <optional>
#include <string>

#include "platform/program_search.h"

namespace vimo::platform {

// The identity of an existing file that is not a directory, following links.
std::optional<FileIdentity> queryFileIdentity(const std::string& path);

}  // namespace vimo::platform
