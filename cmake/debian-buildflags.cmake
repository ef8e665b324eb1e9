# Debian's own build flags, as dpkg-buildflags gives them, with every hardening feature (PIE,
# RELRO and BIND_NOW, fortified functions, the stack protector): what a Debian package is built
# with. Asked from the source folder, so that the file-prefix map it names is ours.
string(STRIP "$ENV{DEB_BUILD_MAINT_OPTIONS} hardening=+all" _voranix_maint_options)
foreach(_voranix_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_voranix_maint_options}"
                dpkg-buildflags --get ${_voranix_kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE _voranix_flags OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(_voranix_flags UNIX_COMMAND "${_voranix_flags}")
    if(_voranix_kind STREQUAL LDFLAGS)
        add_link_options(${_voranix_flags})
    else()
        add_compile_options(${_voranix_flags})
    endif()
    message(STATUS "dpkg-buildflags ${_voranix_kind}: ${_voranix_flags}")
endforeach()
