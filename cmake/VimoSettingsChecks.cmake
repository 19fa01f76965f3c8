# Configure-time checks of the build settings, and the VIMO_TENANT shorthand for tenant builds.
#
# The rules:
#   host name          labels of ASCII letters, digits and '-' joined by single dots; each label
#                      1 to 63 characters, neither starting nor ending with '-'; at most 253
#                      characters in all; the last label not all digits, so that an IPv4
#                      address does not pass. An internationalised name goes in its xn-- form.
#   VIMO_DEFAULT_URL   "https://" followed by a host name and nothing else: no port, no path
#                      (not even "/"), no query or fragment.
#   VIMO_BASE_DOMAIN   a host name; hence no dot at either end.
#   VIMO_TENANT_BUILD  1 (tenant build), 0 or empty (ordinary build). Any other value makes an
#                      ordinary build and a warning.
#   a tenant build     VIMO_DEFAULT_URL is "https://" + slug + "." + VIMO_BASE_DOMAIN, with a
#                      slug of a-z, 0-9 and '-'.
#   VIMO_TENANT        a slug: 1 to 63 of a-z, 0-9 and '-', neither starting nor ending with
#                      '-'. It makes a tenant build named Vimo-<slug>.exe that opens
#                      https://<slug>.<VIMO_BASE_DOMAIN>, whatever VIMO_TENANT_BUILD holds. A
#                      VIMO_DEFAULT_URL other than that address or its default is an error.
#
# -DVIMO_SKIP_SETTINGS_CHECKS=ON turns off the checks of the three settings; VIMO_TENANT is
# still checked, since it names the exe. Settings that reach vimo_add_launcher other than
# through the cache variables (the end-to-end tests' launchers) are never checked here.

include_guard(GLOBAL)

set(VIMO_HOST_NAME_RULE
    "A host name is labels of letters, digits and '-' joined by '.', each 1 to 63 characters long and neither starting nor ending with '-', such as dorun.vimo.example.com.")

# Sets OUT_VAR to why NAME is no host name, or to "" when it is one.
function(vimo_host_name_problem OUT_VAR NAME)
    string(LENGTH "${NAME}" length)
    set(problem "")
    if(length EQUAL 0)
        set(problem "the host name is empty")
    elseif(NAME MATCHES "[^A-Za-z0-9.-]")
        set(problem "the host name holds a character other than letters, digits, '-' and '.'")
    elseif(NAME MATCHES "^[.]" OR NAME MATCHES "[.]$")
        set(problem "the host name starts or ends with '.'")
    elseif(NAME MATCHES "[.][.]")
        set(problem "the host name has an empty label (\"..\")")
    elseif(length GREATER 253)
        set(problem "the host name is ${length} characters long, more than 253")
    else()
        string(REPLACE "." ";" labels "${NAME}")
        foreach(label IN LISTS labels)
            string(LENGTH "${label}" label_length)
            if(label_length GREATER 63)
                set(problem "the label \"${label}\" is ${label_length} characters long, more than 63")
                break()
            elseif(label MATCHES "^-" OR label MATCHES "-$")
                set(problem "the label \"${label}\" starts or ends with '-'")
                break()
            endif()
        endforeach()
        list(GET labels -1 last)
        if(problem STREQUAL "" AND last MATCHES "^[0-9]+$")
            set(problem "the last label \"${last}\" is all digits, as in an IP address")
        endif()
    endif()
    set(${OUT_VAR} "${problem}" PARENT_SCOPE)
endfunction()

# Sets OUT_VAR to TRUE when SLUG is a valid tenant slug.
function(vimo_is_tenant_slug OUT_VAR SLUG)
    string(LENGTH "${SLUG}" length)
    if(length LESS_EQUAL 63 AND SLUG MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?$")
        set(${OUT_VAR} TRUE PARENT_SCOPE)
    else()
        set(${OUT_VAR} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Reports every broken rule among the three settings, then stops the configure if there was any.
function(vimo_check_settings DEFAULT_URL BASE_DOMAIN TENANT_BUILD)
    set(errors 0)

    set(url_problem "")
    if(NOT DEFAULT_URL MATCHES "^https://")
        set(url_problem "it does not start with \"https://\"")
    else()
        string(SUBSTRING "${DEFAULT_URL}" 8 -1 host)
        if(host MATCHES "[/?#:@]")
            set(url_problem
                "nothing may follow the host name: no port, no path (not even \"/\"), no query")
        else()
            vimo_host_name_problem(url_problem "${host}")
        endif()
    endif()
    if(NOT url_problem STREQUAL "")
        math(EXPR errors "${errors} + 1")
        message(SEND_ERROR
            "VIMO_DEFAULT_URL is \"${DEFAULT_URL}\": ${url_problem}.\n"
            "VIMO_DEFAULT_URL must be \"https://\" followed by a host name and nothing else. "
            "${VIMO_HOST_NAME_RULE}")
    endif()

    set(domain_problem "")
    if(BASE_DOMAIN MATCHES "/")
        set(domain_problem "a domain is no address: leave out \"https://\" and any \"/\"")
    else()
        vimo_host_name_problem(domain_problem "${BASE_DOMAIN}")
    endif()
    if(NOT domain_problem STREQUAL "")
        math(EXPR errors "${errors} + 1")
        message(SEND_ERROR
            "VIMO_BASE_DOMAIN is \"${BASE_DOMAIN}\": ${domain_problem}.\n"
            "VIMO_BASE_DOMAIN must be a host name, with no dot at either end. "
            "${VIMO_HOST_NAME_RULE}")
    endif()

    if(NOT TENANT_BUILD MATCHES "^[01]?$")
        message(WARNING
            "VIMO_TENANT_BUILD is \"${TENANT_BUILD}\": only 1 makes a tenant build, so this is "
            "an ordinary build. Set VIMO_TENANT_BUILD to 1 (tenant build) or 0 (ordinary build).")
    endif()

    # A tenant build opens https://<slug>.<base domain>, and nothing else.
    if(TENANT_BUILD STREQUAL "1" AND url_problem STREQUAL "" AND domain_problem STREQUAL "")
        set(slug "")
        string(LENGTH "${DEFAULT_URL}" url_length)
        string(LENGTH ".${BASE_DOMAIN}" suffix_length)
        math(EXPR slug_length "${url_length} - 8 - ${suffix_length}")
        if(slug_length GREATER 0)
            string(SUBSTRING "${DEFAULT_URL}" 8 ${slug_length} slug)
            math(EXPR suffix_start "${url_length} - ${suffix_length}")
            string(SUBSTRING "${DEFAULT_URL}" ${suffix_start} -1 suffix)
            if(NOT suffix STREQUAL ".${BASE_DOMAIN}" OR NOT slug MATCHES "^[a-z0-9-]+$")
                set(slug "")
            endif()
        endif()
        if(slug STREQUAL "")
            math(EXPR errors "${errors} + 1")
            message(SEND_ERROR
                "VIMO_TENANT_BUILD is 1, but VIMO_DEFAULT_URL \"${DEFAULT_URL}\" is not "
                "\"https://<slug>.${BASE_DOMAIN}\".\n"
                "A tenant build opens \"https://\", its slug (a-z, 0-9 and '-'), a dot and "
                "VIMO_BASE_DOMAIN. -DVIMO_TENANT=<slug> sets both settings at once.")
        endif()
    endif()

    if(errors GREATER 0)
        message(FATAL_ERROR
            "${errors} build setting(s) broke the rules above. -DVIMO_SKIP_SETTINGS_CHECKS=ON "
            "builds them unchecked.")
    endif()
endfunction()

# Works out what the launcher Vimo is built with, from the cache variables VIMO_DEFAULT_URL,
# VIMO_BASE_DOMAIN, VIMO_TENANT_BUILD, VIMO_TENANT and VIMO_SKIP_SETTINGS_CHECKS, and checks
# it. DEFAULT_URL_INITIAL is VIMO_DEFAULT_URL's default. Sets VIMO_LAUNCHER_OUTPUT_NAME,
# VIMO_LAUNCHER_DEFAULT_URL, VIMO_LAUNCHER_BASE_DOMAIN and VIMO_LAUNCHER_TENANT_BUILD.
function(vimo_resolve_settings DEFAULT_URL_INITIAL)
    set(output_name Vimo)
    set(default_url "${VIMO_DEFAULT_URL}")
    set(tenant_build "${VIMO_TENANT_BUILD}")

    if(NOT VIMO_TENANT STREQUAL "")
        vimo_is_tenant_slug(slug_ok "${VIMO_TENANT}")
        if(NOT slug_ok)
            message(FATAL_ERROR
                "VIMO_TENANT is \"${VIMO_TENANT}\": a tenant slug is 1 to 63 of a-z, 0-9 and "
                "'-', neither starting nor ending with '-', such as dorun.")
        endif()
        set(tenant_url "https://${VIMO_TENANT}.${VIMO_BASE_DOMAIN}")
        if(NOT default_url STREQUAL tenant_url AND NOT default_url STREQUAL DEFAULT_URL_INITIAL)
            message(FATAL_ERROR
                "VIMO_TENANT is \"${VIMO_TENANT}\", which sets VIMO_DEFAULT_URL to "
                "\"${tenant_url}\", but VIMO_DEFAULT_URL is \"${default_url}\". Pass only one "
                "of the two; -UVIMO_DEFAULT_URL drops a cached VIMO_DEFAULT_URL.")
        endif()
        set(output_name Vimo-${VIMO_TENANT})
        set(default_url "${tenant_url}")
        set(tenant_build 1)
    endif()

    if(VIMO_SKIP_SETTINGS_CHECKS)
        message(WARNING "VIMO_SKIP_SETTINGS_CHECKS is ON: the build settings go into the "
                        "launcher unchecked.")
    else()
        vimo_check_settings("${default_url}" "${VIMO_BASE_DOMAIN}" "${tenant_build}")
    endif()

    set(VIMO_LAUNCHER_OUTPUT_NAME ${output_name} PARENT_SCOPE)
    set(VIMO_LAUNCHER_DEFAULT_URL "${default_url}" PARENT_SCOPE)
    set(VIMO_LAUNCHER_BASE_DOMAIN "${VIMO_BASE_DOMAIN}" PARENT_SCOPE)
    set(VIMO_LAUNCHER_TENANT_BUILD "${tenant_build}" PARENT_SCOPE)
endfunction()

# Stops the configure unless VIMO_ICON is empty (the default icon) or names an .ico file.
function(vimo_check_icon)
    if(VIMO_ICON STREQUAL "")
        return()
    endif()
    if(NOT EXISTS "${VIMO_ICON}" OR IS_DIRECTORY "${VIMO_ICON}")
        message(FATAL_ERROR "VIMO_ICON is \"${VIMO_ICON}\", which is no file. VIMO_ICON names "
                            "the .ico file of the launcher's icon, or is empty for the default.")
    endif()
    # Not opened unless its size is that of an icon: a pipe, a device or a /proc file reads as
    # size 0 and could block or never end. An icon holds a few images: some MB at the most.
    file(SIZE "${VIMO_ICON}" size)
    if(size LESS 22 OR size GREATER 16777216)
        message(FATAL_ERROR "VIMO_ICON is \"${VIMO_ICON}\", which is no Windows icon (.ico) file: "
                            "it is no regular file of an icon's size (22 bytes to 16 MB).")
    endif()
    file(READ "${VIMO_ICON}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "00000100")
        message(FATAL_ERROR "VIMO_ICON is \"${VIMO_ICON}\", which is no Windows icon (.ico) file.")
    endif()
endfunction()
