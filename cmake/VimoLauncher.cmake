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
# namespace NAMESPACE.
function(vimo_write_build_settings DIR NAMESPACE DEFAULT_URL BASE_DOMAIN TENANT_BUILD)
    set(VIMO_SETTINGS_NAMESPACE ${NAMESPACE})
    vimo_cxx_string_literal(VIMO_DEFAULT_URL_LITERAL "${DEFAULT_URL}")
    vimo_cxx_string_literal(VIMO_BASE_DOMAIN_LITERAL "${BASE_DOMAIN}")
    vimo_cxx_string_literal(VIMO_TENANT_BUILD_LITERAL "${TENANT_BUILD}")
    configure_file(${PROJECT_SOURCE_DIR}/src/launcher/build_settings.h.in
                   ${DIR}/launcher/build_settings.h @ONLY)
endfunction()

# vimo_add_launcher(<target> OUTPUT_NAME <name> DEFAULT_URL <v> BASE_DOMAIN <v> TENANT_BUILD <v>)
# Builds one self-contained GUI-subsystem launcher with the given settings compiled in.
function(vimo_add_launcher TARGET)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_NAME;DEFAULT_URL;BASE_DOMAIN;TENANT_BUILD" "")
    set(settings_dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}-settings)
    vimo_write_build_settings(${settings_dir} vimo "${ARG_DEFAULT_URL}" "${ARG_BASE_DOMAIN}" "${ARG_TENANT_BUILD}")
    add_executable(${TARGET} WIN32
        ${PROJECT_SOURCE_DIR}/src/launcher/main.cpp
        ${PROJECT_SOURCE_DIR}/src/launcher/launch_sequence.cpp
        ${PROJECT_SOURCE_DIR}/src/workspace/ask_workspace.cpp)
    target_include_directories(${TARGET} PRIVATE ${settings_dir})
    target_link_libraries(${TARGET} PRIVATE vimo_windows)
    target_link_options(${TARGET} PRIVATE -municode -mwindows)
    if(ARG_OUTPUT_NAME)
        set_target_properties(${TARGET} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
    endif()
endfunction()
