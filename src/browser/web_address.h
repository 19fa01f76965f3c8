// Which addresses may go to the system's URL opener.
#pragma once

#include <string_view>

namespace vimo {

// True when the address begins with "https://" or "http://", the scheme in any ASCII case.
// The opener runs whatever it is handed, a program's path or a file: address included, so
// it only ever gets a web address.
bool isWebAddress(std::string_view address);

}  // namespace vimo
