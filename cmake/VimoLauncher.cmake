# Helpers that turn the three build settings into a launcher executable.

# Writes VALUE as a C++ string literal into OUT_VAR, byte for byte: bytes outside a small
# safe set become three-digit octal escapes, which never swallow the character after them.
function(vimo_cxx_string_literal OUT_VAR VALUE)
    string(HEX "${VALUE}" hex)
    string(LENGTH "${hex}" hex_length)
    set(literal "\"")
    set(index 0)
    while(index LESS hex_length)
        string(SUBSTRING "${hex}" ${index} 2 byte_hex)
        math(EXPR byte "0x${byte_hex}")
        math(EXPR index "${index} + 2")
        if((byte GREATER_EQUAL 48 AND byte LESS_EQUAL 57) OR (byte GREATER_EQUAL 65 AND byte LESS_EQUAL 90)
           OR (byte GREATER_EQUAL 97 AND byte LESS_EQUAL 122) OR byte EQUAL 45 OR byte EQUAL 46
           OR byte EQUAL 47 OR byte EQUAL 58 OR byte EQUAL 95)
            string(ASCII ${byte} character)
            string(APPEND literal "${character}")
        else()
            math(EXPR high "${byte} / 64")
            math(EXPR middle "(${byte} / 8) % 8")
            math(EXPR low "${byte} % 8")
            string(APPEND literal "\\${high}${middle}${low}")
        endif()
    endwhile()
    string(APPEND literal "\"")
    set(${OUT_VAR} "${literal}" PARENT_SCOPE)
endfunction()

# Generates DIR/launcher/build_settings.h holding the three settings as constants in
# namespace NAMESPACE (the base domain in DIR/launcher/base_domain.h, which it includes), for
# the tests that need to know what a launcher was built with.
function(vimo_write_build_settings DIR NAMESPACE DEFAULT_URL BASE_DOMAIN TENANT_BUILD)
    set(VIMO_SETTINGS_NAMESPACE ${NAMESPACE})
    vimo_cxx_string_literal(VIMO_DEFAULT_URL_LITERAL "${DEFAULT_URL}")
    vimo_cxx_string_literal(VIMO_TENANT_BUILD_LITERAL "${TENANT_BUILD}")
    vimo_write_base_domain(${DIR} ${NAMESPACE} "${BASE_DOMAIN}")
    configure_file(${PROJECT_SOURCE_DIR}/tests/support/build_settings.h.in
                   ${DIR}/launcher/build_settings.h @ONLY)
endfunction()

# Generates FILE, the data unit of one launcher: its own address (src/launcher/launcher_data.h).
# SHARED names the object library of its code, for whoever reads the file.
function(vimo_write_launcher_data FILE DEFAULT_URL TENANT_BUILD SHARED)
    set(VIMO_SHARED_TARGET ${SHARED})
    vimo_cxx_string_literal(VIMO_DEFAULT_URL_LITERAL "${DEFAULT_URL}")
    vimo_cxx_string_literal(VIMO_TENANT_BUILD_LITERAL "${TENANT_BUILD}")
    configure_file(${PROJECT_SOURCE_DIR}/src/launcher/launcher_data.cpp.in ${FILE} @ONLY)
endfunction()

# Generates DIR/launcher/base_domain.h holding the base domain in namespace NAMESPACE.
function(vimo_write_base_domain DIR NAMESPACE BASE_DOMAIN)
    set(VIMO_SETTINGS_NAMESPACE ${NAMESPACE})
    vimo_cxx_string_literal(VIMO_BASE_DOMAIN_LITERAL "${BASE_DOMAIN}")
    configure_file(${PROJECT_SOURCE_DIR}/src/launcher/base_domain.h.in
                   ${DIR}/launcher/base_domain.h @ONLY)
endfunction()

# Generates DIR/launcher.rc: the application manifest, ICON and the version information of
# the launcher NAME.exe.
function(vimo_write_resources DIR NAME ICON)
    set(VIMO_RC_NAME ${NAME})
    # The manifest without its comments and the blanks between its elements: the same XML
    # in fewer bytes of every launcher.
    set(manifest ${PROJECT_SOURCE_DIR}/resources/vimo.manifest)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
    file(READ ${manifest} compact)
    string(REGEX REPLACE "<!--[^>]*-->" "" compact "${compact}")
    string(REGEX REPLACE ">[ \t\r\n]+" ">" compact "${compact}")
    set(VIMO_RC_MANIFEST ${DIR}/vimo.manifest)
    file(CONFIGURE OUTPUT ${VIMO_RC_MANIFEST} CONTENT "${compact}" @ONLY)
    set(VIMO_RC_ICON ${ICON})
    # VIMO_VERSION and VIMO_PUBLISHER, as vimo_resolve_release_settings checked them.
    set(VIMO_RC_VERSION "${PROJECT_VERSION}")
    if(DEFINED VIMO_LAUNCHER_VERSION)
        set(VIMO_RC_VERSION "${VIMO_LAUNCHER_VERSION}")
    endif()
    set(VIMO_RC_PUBLISHER "Vimo")
    if(DEFINED VIMO_LAUNCHER_PUBLISHER)
        set(VIMO_RC_PUBLISHER "${VIMO_LAUNCHER_PUBLISHER}")
    endif()
    # In a resource script's string a backslash starts an escape, and a quote is written twice.
    string(REPLACE "\\" "\\\\" VIMO_RC_PUBLISHER "${VIMO_RC_PUBLISHER}")
    string(REPLACE "\"" "\"\"" VIMO_RC_PUBLISHER "${VIMO_RC_PUBLISHER}")
    string(REPLACE "." ";" version "${VIMO_RC_VERSION}")
    list(APPEND version 0 0 0 0)
    list(SUBLIST version 0 4 version)
    string(REPLACE ";" "," VIMO_RC_VERSION_COMMAS "${version}")
    configure_file(${PROJECT_SOURCE_DIR}/resources/launcher.rc.in ${DIR}/launcher.rc @ONLY)
endfunction()

# vimo_build_as_product(<target>...)
# Builds the targets as the shipped launchers are built: with the tree's own compiler, also
# where tests/CMakeLists.txt has set another one for the test programs, and in a MinSizeRel
# build optimised for size harder than -Os does (-Oz: some 400 bytes less code in an exe).
function(vimo_build_as_product)
    set_target_properties(${ARGN} PROPERTIES CXX_COMPILER_LAUNCHER "" CXX_LINKER_LAUNCHER "")
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE $<$<CONFIG:MinSizeRel>:-Oz>)
    endforeach()
endfunction()

# vimo_add_launcher_shared(<out var> BASE_DOMAIN <v> TENANT_BUILD <v> [TRACE_STARTS])
# Sets <out var> to the object library of all the code a launcher runs, compiled once for every
# launcher of the same base domain, kind and trace: the launchers of a release differ in their
# address and resources alone, and those are data (vimo_add_launcher), so a tenant costs a link.
# The code is compiled as one unit, and as the whole program (-fwhole-program): every function
# but the entry point and the runtime's replacements (marked externally visible) is the unit's
# own, to inline, specialise or drop as link-time optimisation would, in one compile rather
# than in every tenant's link.
function(vimo_add_launcher_shared OUT_VAR)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "TRACE_STARTS" "BASE_DOMAIN;TENANT_BUILD" "")
    # Exactly 1 makes a tenant build, any other value an ordinary build.
    if(ARG_TENANT_BUILD STREQUAL "1")
        set(kind tenant)
        set(tenant_kind 1)
    else()
        set(kind ordinary)
        set(tenant_kind 0)
    endif()
    set(sources ${VIMO_LAUNCHER_SOURCES})
    if(ARG_TRACE_STARTS)
        string(APPEND kind _traced)
        list(APPEND sources platform/win32/start_trace.cpp)
    endif()
    string(SHA256 domain_key "${ARG_BASE_DOMAIN}")
    string(SUBSTRING "${domain_key}" 0 12 domain_key)
    set(target vimo_shared_${kind}_${domain_key})
    set(${OUT_VAR} ${target} PARENT_SCOPE)
    if(TARGET ${target})
        return()
    endif()

    set(dir ${PROJECT_BINARY_DIR}/${target})
    vimo_write_base_domain(${dir} vimo "${ARG_BASE_DOMAIN}")
    set(unit "// Generated at configure time: the launcher's code as one unit. Do not edit.\n")
    foreach(source IN LISTS sources)
        string(APPEND unit "#include \"${source}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/launcher_unit.cpp CONTENT "${unit}")
    add_library(${target} OBJECT ${dir}/launcher_unit.cpp)
    target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(${target} PRIVATE VIMO_TENANT_BUILD_KIND=${tenant_kind})
    if(ARG_TRACE_STARTS)
        target_compile_definitions(${target} PRIVATE VIMO_START_TRACE)
    endif()
    target_compile_options(${target} PRIVATE -fwhole-program)
    vimo_build_as_product(${target})
endfunction()

# vimo_add_launcher(<target> [OUTPUT_NAME <name>] DEFAULT_URL <v> BASE_DOMAIN <v> TENANT_BUILD <v>
#                   [ICON <file.ico>] [TRACE_STARTS])
# Builds one self-contained GUI-subsystem launcher with the given settings compiled in, and
# with the manifest, version information and icon (default: VIMO_ICON, else
# resources/vimo.ico) as resources. Its code is the shared object library of its base domain
# and kind (vimo_add_launcher_shared), made for the first launcher that needs it; its address
# is a data unit of its own. Either way the exe is linked from the same objects in the same
# order, so a launcher built beside others is byte for byte the one built alone. TRACE_STARTS
# makes a test build that appends an account of each start to the file named by the variable
# VIMO_START_TRACE.
function(vimo_add_launcher TARGET)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "TRACE_STARTS" "OUTPUT_NAME;DEFAULT_URL;BASE_DOMAIN;TENANT_BUILD;ICON" "")
    if(NOT ARG_OUTPUT_NAME)
        set(ARG_OUTPUT_NAME ${TARGET})
    endif()
    if(NOT ARG_ICON)
        set(ARG_ICON ${VIMO_ICON})
    endif()
    if(NOT ARG_ICON)
        set(ARG_ICON ${PROJECT_SOURCE_DIR}/resources/vimo.ico)
    endif()
    set(trace)
    if(ARG_TRACE_STARTS)
        set(trace TRACE_STARTS)
    endif()
    vimo_add_launcher_shared(shared BASE_DOMAIN "${ARG_BASE_DOMAIN}"
                             TENANT_BUILD "${ARG_TENANT_BUILD}" ${trace})
    set(settings_dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-settings)
    vimo_write_launcher_data(${settings_dir}/launcher_data.cpp "${ARG_DEFAULT_URL}"
                             "${ARG_TENANT_BUILD}" ${shared})

    # The resources compile on their own: windres takes none of the C++ options that this
    # or any enclosing directory adds.
    vimo_write_resources(${settings_dir} ${ARG_OUTPUT_NAME} "${ARG_ICON}")
    add_library(${TARGET}_resources OBJECT ${settings_dir}/launcher.rc)
    set_target_properties(${TARGET}_resources PROPERTIES COMPILE_OPTIONS "")
    set_source_files_properties(${settings_dir}/launcher.rc PROPERTIES
        OBJECT_DEPENDS "${settings_dir}/vimo.manifest;${ARG_ICON}")

    add_executable(${TARGET} WIN32
        $<TARGET_OBJECTS:${shared}>
        ${settings_dir}/launcher_data.cpp)
    target_link_libraries(${TARGET} PRIVATE ${TARGET}_resources)
    # Subsystem 6.0 (Vista) in place of the linker's 5.2 (XP): the launcher runs on Windows
    # 10 and 11 only, and the loader of every Windows since Vista accepts 6.0.
    # The link map beside the exe lets bench/exe-size tell what each part of it costs.
    target_link_options(${TARGET} PRIVATE -municode -mwindows
                        -Wl,--major-subsystem-version,6,--minor-subsystem-version,0
                        -Wl,-Map,$<TARGET_FILE_DIR:${TARGET}>/${ARG_OUTPUT_NAME}.map)
    set_target_properties(${TARGET} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    vimo_build_as_product(${TARGET})
endfunction()

# vimo_add_diagnostic(<target> [OUTPUT_NAME <name>] BASE_DOMAIN <v>)
# Builds the admins' diagnostic (src/diagnose/diagnose.cpp): a GUI-subsystem exe linked with
# the launcher's own code (vimo_windows: the browser search, the workspace-file reader, the
# program search) that writes what the launchers would do on a machine into
# %TEMP%\VimoDiagnose.txt. It holds only the base domain, the setting every launcher of a
# release shares: one diagnostic serves the ordinary launcher and every tenant's, and a tenant's
# bundle, whose BUILDINFO names no setting of the ordinary launcher, rebuilds it all the same.
# The launcher itself is not touched: none of this goes into its exe.
function(vimo_add_diagnostic TARGET)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_NAME;BASE_DOMAIN" "")
    if(NOT ARG_OUTPUT_NAME)
        set(ARG_OUTPUT_NAME ${TARGET})
    endif()
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-settings)
    vimo_write_base_domain(${dir} vimo "${ARG_BASE_DOMAIN}")
    add_executable(${TARGET} WIN32 ${PROJECT_SOURCE_DIR}/src/diagnose/diagnose.cpp)
    target_include_directories(${TARGET} PRIVATE ${dir})
    target_link_libraries(${TARGET} PRIVATE vimo_windows)
    target_link_options(${TARGET} PRIVATE -municode -mwindows)
    set_target_properties(${TARGET} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    vimo_build_as_product(${TARGET})
endfunction()
