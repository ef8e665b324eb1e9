# Installation and the Debian package.
#
# Layout under the prefix: the program and its template in a folder of their own (the program
# looks for the template beside itself), a command on PATH that links to it, the desktop entry
# and the icons. This is the Linux desktop's layout; other systems lay the template out
# differently beside the program.
if(VORANIX_FUZZ OR WIN32 OR APPLE)
    return()
endif()

set(VORANIX_APP_ID setup-voranix)
# Both relative to the prefix; the README and the package tests name these places.
set(VORANIX_INSTALL_APPDIR lib/${VORANIX_APP_ID})
set(VORANIX_INSTALL_BINDIR bin)
set(VORANIX_COMMAND ${VORANIX_APP_ID})

install(TARGETS setupQORV3 RUNTIME DESTINATION ${VORANIX_INSTALL_APPDIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/template/qorConfig.json
        DESTINATION ${VORANIX_INSTALL_APPDIR}/template)

# The command is a relative link, so a prefix can be moved or staged (DESTDIR, CPack) as a
# whole; the program follows /proc/self/exe past it to its own folder. file(INSTALL) copies a
# link as a link, so it is made once in the build tree and installed like a file.
get_target_property(_voranix_program setupQORV3 OUTPUT_NAME)
if(NOT _voranix_program)
    set(_voranix_program setupQORV3)
endif()
file(RELATIVE_PATH _voranix_link_target "/prefix/${VORANIX_INSTALL_BINDIR}"
     "/prefix/${VORANIX_INSTALL_APPDIR}/${_voranix_program}")
set(_voranix_link_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_voranix_link_dir})
file(REMOVE ${_voranix_link_dir}/${VORANIX_COMMAND})
file(CREATE_LINK ${_voranix_link_target} ${_voranix_link_dir}/${VORANIX_COMMAND} SYMBOLIC)
install(FILES ${_voranix_link_dir}/${VORANIX_COMMAND} DESTINATION ${VORANIX_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/resources/${VORANIX_APP_ID}.desktop
        DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/${VORANIX_APP_ID}.svg
        DESTINATION share/icons/hicolor/scalable/apps)
foreach(_voranix_size 48 128)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/${VORANIX_APP_ID}-${_voranix_size}.png
            DESTINATION share/icons/hicolor/${_voranix_size}x${_voranix_size}/apps
            RENAME ${VORANIX_APP_ID}.png)
endforeach()

# --- The Debian package: cpack -G DEB in the build folder
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VORANIX_APP_ID})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VORANiX")
set(CPACK_PACKAGE_CONTACT "VORANiX developers <developers@voranix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set the default folder of VORANiX")
set(CPACK_PACKAGE_DESCRIPTION
    "Setup VORANiX is a small dialog in which a user sets the default folder that VORANiX opens.
It keeps the setting in qorConfig.json in the home folder, creating the file from a template
on its first start.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Tk runtime and the rest follow from the libraries the program links, as dpkg-shlibdeps
# reads them; without it (no dpkg-dev) the toolkit is named by hand.
find_program(VORANIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VORANIX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libtk8.6, libtcl8.6, libstdc++6, libc6")
endif()
include(CPack)
