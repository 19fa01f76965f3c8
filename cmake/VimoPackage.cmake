# The release settings VIMO_VERSION and VIMO_PUBLISHER, and the package description from which
# tools/make-msi makes the launcher's MSI package.
#
# The rules (checked always, VIMO_SKIP_SETTINGS_CHECKS or not: both go into the exe's version
# information and into the package, which accept nothing else):
#   VIMO_VERSION    empty (the project's version) or MAJOR.MINOR.PATCH: three numbers without
#                   leading zeros, MAJOR and MINOR at most 255, PATCH at most 65535 (the limits
#                   of an MSI ProductVersion).
#   VIMO_PUBLISHER  1 to 128 bytes (in UTF-8) of printable characters of Windows-1252 (ASCII
#                   and the Western European letters and signs: Müller, Société, Œuvre, €),
#                   no space at either end. The package's text is in Windows-1252
#                   (tools/make-msi), so nothing beyond it; no-break and soft hyphen are out,
#                   as they look like a space or nothing.

include_guard(GLOBAL)

# Checks VIMO_VERSION and VIMO_PUBLISHER and sets VIMO_LAUNCHER_VERSION and
# VIMO_LAUNCHER_PUBLISHER, which vimo_add_launcher puts into the version information.
function(vimo_resolve_release_settings)
    set(version "${VIMO_VERSION}")
    if(version STREQUAL "")
        set(version "${PROJECT_VERSION}")
    endif()
    set(problems "")
    set(number "(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)")
    if(NOT version MATCHES "^${number}\\.${number}\\.${number}$")
        list(APPEND problems
             "VIMO_VERSION is \"${version}\": a version is MAJOR.MINOR.PATCH, three numbers "
             "without leading zeros, such as 1.0.1.")
    elseif(CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
        list(APPEND problems
             "VIMO_VERSION is \"${version}\": MAJOR and MINOR go up to 255 and PATCH to 65535 "
             "in a Windows Installer package.")
    endif()

    string(LENGTH "${VIMO_PUBLISHER}" publisher_length)
    # Matched on the UTF-8 bytes in hex, two digits a byte: printable ASCII, U+00A1 to U+00FF
    # but U+00AD, and the letters and signs that Windows-1252 puts at 0x80 to 0x9F.
    string(HEX "${VIMO_PUBLISHER}" publisher_hex)
    set(cp1252_extra "c5(9[23]|a[01]|b[8de])|c692|cb(86|9c)|e280(9[3489acde]|a[0126]|b[09a])|e282ac|e284a2")
    set(cp1252 "(2[0-9a-f]|[3-6][0-9a-f]|7[0-9a-e]|c2(a[1-9a-ce-f]|b[0-9a-f])|c3[89ab][0-9a-f]|${cp1252_extra})")
    if(NOT publisher_hex MATCHES "^${cp1252}+$")
        list(APPEND problems
             "VIMO_PUBLISHER is \"${VIMO_PUBLISHER}\": a publisher is 1 to 128 bytes of "
             "printable Windows-1252 characters: ASCII and Western European letters such as "
             "ü, é or Œ.")
    elseif(VIMO_PUBLISHER MATCHES "^ " OR VIMO_PUBLISHER MATCHES " $")
        list(APPEND problems
             "VIMO_PUBLISHER is \"${VIMO_PUBLISHER}\": no space may start or end it.")
    elseif(publisher_length GREATER 128)
        list(APPEND problems
             "VIMO_PUBLISHER is ${publisher_length} bytes long in UTF-8, more than 128.")
    endif()

    if(problems)
        string(JOIN "" text ${problems})
        message(FATAL_ERROR "${text}")
    endif()
    set(VIMO_LAUNCHER_VERSION "${version}" PARENT_SCOPE)
    set(VIMO_LAUNCHER_PUBLISHER "${VIMO_PUBLISHER}" PARENT_SCOPE)
endfunction()

# vimo_write_package_description(<file> NAME <name> DEFAULT_URL <v> BASE_DOMAIN <v>
#                                TENANT_BUILD <v>)
# Writes what tools/make-msi needs to package the launcher <name>.exe: one "key=value" a line,
# each value hex-encoded byte for byte, so that no setting can break the file's lines.
function(vimo_write_package_description FILE)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "NAME;DEFAULT_URL;BASE_DOMAIN;TENANT_BUILD" "")
    if(VIMO_ICON)
        get_filename_component(icon "${VIMO_ICON}" ABSOLUTE)
    else()
        set(icon ${PROJECT_SOURCE_DIR}/resources/vimo.ico)
    endif()
    set(text "# Written by the configure step for tools/make-msi; values in hex.\n")
    foreach(key name version publisher default_url base_domain tenant_build icon)
        if(key STREQUAL "name")
            set(value "${ARG_NAME}")
        elseif(key STREQUAL "version")
            set(value "${VIMO_LAUNCHER_VERSION}")
        elseif(key STREQUAL "publisher")
            set(value "${VIMO_LAUNCHER_PUBLISHER}")
        elseif(key STREQUAL "default_url")
            set(value "${ARG_DEFAULT_URL}")
        elseif(key STREQUAL "base_domain")
            set(value "${ARG_BASE_DOMAIN}")
        elseif(key STREQUAL "tenant_build")
            set(value "${ARG_TENANT_BUILD}")
        else()
            set(value "${icon}")
        endif()
        string(HEX "${value}" hex)
        string(APPEND text "${key}=${hex}\n")
    endforeach()
    file(CONFIGURE OUTPUT "${FILE}" CONTENT "${text}" @ONLY)
endfunction()
