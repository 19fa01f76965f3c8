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
# namespace NAMESPACE (the base domain in DIR/launcher/base_domain.h, which it includes).
function(vimo_write_build_settings DIR NAMESPACE DEFAULT_URL BASE_DOMAIN TENANT_BUILD)
    set(VIMO_SETTINGS_NAMESPACE ${NAMESPACE})
    vimo_cxx_string_literal(VIMO_DEFAULT_URL_LITERAL "${DEFAULT_URL}")
    vimo_cxx_string_literal(VIMO_TENANT_BUILD_LITERAL "${TENANT_BUILD}")
    vimo_write_base_domain(${DIR} ${NAMESPACE} "${BASE_DOMAIN}")
    configure_file(${PROJECT_SOURCE_DIR}/src/launcher/build_settings.h.in
                   ${DIR}/launcher/build_settings.h @ONLY)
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

# vimo_add_launcher_common(<target> BASE_DOMAIN <v> [TRACE_STARTS])
# The object library of the launcher's code that is the same for every launcher of a release:
# all of it but launch_sequence.cpp, which alone reads the other settings. Only the base domain,
# which every launcher of a release shares, reaches it.
function(vimo_add_launcher_common TARGET)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "TRACE_STARTS" "BASE_DOMAIN" "")
    set(settings_dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-settings)
    vimo_write_base_domain(${settings_dir} vimo "${ARG_BASE_DOMAIN}")
    add_library(${TARGET} OBJECT
        ${PROJECT_SOURCE_DIR}/src/launcher/main.cpp
        ${PROJECT_SOURCE_DIR}/src/launcher/lean_runtime.cpp
        ${PROJECT_SOURCE_DIR}/src/workspace/ask_workspace.cpp)
    target_include_directories(${TARGET} PRIVATE ${settings_dir})
    if(ARG_TRACE_STARTS)
        target_link_libraries(${TARGET} PRIVATE vimo_windows_traced)
    else()
        target_link_libraries(${TARGET} PRIVATE vimo_windows)
    endif()
    vimo_build_as_product(${TARGET})
endfunction()

# vimo_add_launcher(<target> [OUTPUT_NAME <name>] DEFAULT_URL <v> BASE_DOMAIN <v> TENANT_BUILD <v>
#                   [ICON <file.ico>] [COMMON <object library>] [TRACE_STARTS])
# Builds one self-contained GUI-subsystem launcher with the given settings compiled in, and
# with the manifest, version information and icon (default: VIMO_ICON, else
# resources/vimo.ico) as resources. COMMON names the object library of the shared code
# (vimo_add_launcher_common) made for an earlier launcher of the same base domain; without it
# the launcher gets its own, <target>_common. Either way the exe is linked from the same
# objects in the same order, so a launcher built beside others is byte for byte the one built
# alone. TRACE_STARTS makes a test build that appends an account of each start to the file
# named by the variable VIMO_START_TRACE (its own shared code included, so not with COMMON).
function(vimo_add_launcher TARGET)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "TRACE_STARTS" "OUTPUT_NAME;DEFAULT_URL;BASE_DOMAIN;TENANT_BUILD;ICON;COMMON" "")
    if(NOT ARG_OUTPUT_NAME)
        set(ARG_OUTPUT_NAME ${TARGET})
    endif()
    if(NOT ARG_ICON)
        set(ARG_ICON ${VIMO_ICON})
    endif()
    if(NOT ARG_ICON)
        set(ARG_ICON ${PROJECT_SOURCE_DIR}/resources/vimo.ico)
    endif()
    if(NOT ARG_COMMON)
        set(ARG_COMMON ${TARGET}_common)
        set(trace)
        if(ARG_TRACE_STARTS)
            set(trace TRACE_STARTS)
        endif()
        vimo_add_launcher_common(${ARG_COMMON} BASE_DOMAIN "${ARG_BASE_DOMAIN}" ${trace})
    elseif(ARG_TRACE_STARTS)
        message(FATAL_ERROR "vimo_add_launcher: TRACE_STARTS makes its own shared code, so no COMMON")
    endif()
    set(settings_dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-settings)
    vimo_write_build_settings(${settings_dir} vimo "${ARG_DEFAULT_URL}" "${ARG_BASE_DOMAIN}" "${ARG_TENANT_BUILD}")

    # The resources compile on their own: windres takes none of the C++ options that this
    # or any enclosing directory adds.
    vimo_write_resources(${settings_dir} ${ARG_OUTPUT_NAME} "${ARG_ICON}")
    add_library(${TARGET}_resources OBJECT ${settings_dir}/launcher.rc)
    set_target_properties(${TARGET}_resources PROPERTIES COMPILE_OPTIONS "")
    set_source_files_properties(${settings_dir}/launcher.rc PROPERTIES
        OBJECT_DEPENDS "${settings_dir}/vimo.manifest;${ARG_ICON}")

    add_executable(${TARGET} WIN32
        $<TARGET_OBJECTS:${ARG_COMMON}>
        ${PROJECT_SOURCE_DIR}/src/launcher/launch_sequence.cpp)
    target_include_directories(${TARGET} PRIVATE ${settings_dir})
    if(ARG_TRACE_STARTS)
        target_link_libraries(${TARGET} PRIVATE vimo_windows_traced ${TARGET}_resources)
    else()
        target_link_libraries(${TARGET} PRIVATE vimo_windows ${TARGET}_resources)
    endif()
    # Subsystem 6.0 (Vista) in place of the linker's 5.2 (XP): the launcher runs on Windows
    # 10 and 11 only, and the loader of every Windows since Vista accepts 6.0.
    # The link map beside the exe lets bench/exe-size tell what each part of it costs.
    target_link_options(${TARGET} PRIVATE -municode -mwindows
                        -Wl,--major-subsystem-version,6,--minor-subsystem-version,0
                        -Wl,-Map,$<TARGET_FILE_DIR:${TARGET}>/${ARG_OUTPUT_NAME}.map)
    set_target_properties(${TARGET} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    vimo_build_as_product(${TARGET})
endfunction()
