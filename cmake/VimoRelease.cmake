# The launchers of a whole release in one build tree: tools/build-tenants names a file of
# tenant slugs in VIMO_RELEASE_TENANTS, and each slug becomes a target Vimo-<slug> beside the
# ordinary launcher Vimo. The code is compiled once for each kind of launcher (the ordinary one
# and the tenant builds, vimo_add_launcher_shared); per tenant only its data unit (its address)
# and its resources are compiled, then the exe linked. The targets are made by the same vimo_add_launcher as a launcher built
# alone with -DVIMO_TENANT=<slug>, so each exe is that launcher, byte for byte.

include_guard(GLOBAL)

# Adds a launcher target and its package description for every slug in LIST_FILE (one a line,
# as tools/build-tenants writes it). A tenant whose settings break a rule stops the configure
# with a message that starts with "Vimo-<slug>: ".
function(vimo_add_release_launchers LIST_FILE)
    if(NOT EXISTS "${LIST_FILE}")
        message(FATAL_ERROR "VIMO_RELEASE_TENANTS is \"${LIST_FILE}\", which is no file.")
    endif()
    file(STRINGS "${LIST_FILE}" slugs)
    foreach(slug IN LISTS slugs)
        vimo_is_tenant_slug(slug_ok "${slug}")
        if(NOT slug_ok)
            message(FATAL_ERROR "VIMO_RELEASE_TENANTS: \"${slug}\" is no tenant slug: a slug is "
                                "1 to 63 of a-z, 0-9 and '-', neither starting nor ending with '-'.")
        endif()
        if(TARGET Vimo-${slug})
            message(FATAL_ERROR "VIMO_RELEASE_TENANTS names the tenant ${slug} twice.")
        endif()
        set(url "https://${slug}.${VIMO_LAUNCHER_BASE_DOMAIN}")
        if(NOT VIMO_SKIP_SETTINGS_CHECKS)
            vimo_host_name_problem(problem "${slug}.${VIMO_LAUNCHER_BASE_DOMAIN}")
            if(NOT problem STREQUAL "")
                message(FATAL_ERROR "Vimo-${slug}: its address ${url} is no web address: "
                                    "${problem}. ${VIMO_HOST_NAME_RULE}")
            endif()
        endif()
        vimo_add_launcher(Vimo-${slug}
            OUTPUT_NAME Vimo-${slug}
            DEFAULT_URL "${url}"
            BASE_DOMAIN "${VIMO_LAUNCHER_BASE_DOMAIN}"
            TENANT_BUILD 1)
        vimo_write_package_description(${CMAKE_BINARY_DIR}/Vimo-${slug}.package
            NAME Vimo-${slug}
            DEFAULT_URL "${url}"
            BASE_DOMAIN "${VIMO_LAUNCHER_BASE_DOMAIN}"
            TENANT_BUILD 1)
    endforeach()
endfunction()
