// The build settings as the launcher's code reads them. The launchers of a release differ in
// their address alone, so each setting is compiled as seldom as it can be:
// - baseDomain, the same for every launcher of a release, is a constant of the shared code
//   (launcher/base_domain.h, generated at configure time);
// - the kind of build is fixed for each compile of the shared code, by VIMO_TENANT_BUILD_KIND
//   (1 where the setting tenantBuild is exactly "1", a tenant build; else 0);
// - defaultURL, each launcher's own, lives in a data unit made for that launcher
//   (launcher_data.cpp.in), which the exe is linked with.
// All three are in the signed exe's read-only data or code: nothing at run time changes them.
#pragma once

#include <cstddef>
#include <string_view>

#ifndef VIMO_TENANT_BUILD_KIND
#error "VIMO_TENANT_BUILD_KIND: the launcher's code is compiled for one kind of build"
#endif

namespace vimo {

namespace launcher_data {
extern const char defaultURL[];
extern const std::size_t defaultURLSize;
}  // namespace launcher_data

inline constexpr bool isTenantBuild = VIMO_TENANT_BUILD_KIND == 1;

// The workspace address of every start of a tenant build, and the last fallback of an
// ordinary build.
inline std::string_view defaultURL() {
    return {launcher_data::defaultURL, launcher_data::defaultURLSize};
}

}  // namespace vimo
