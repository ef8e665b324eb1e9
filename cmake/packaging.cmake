# Installation, its uninstaller, and the Debian package.
#
# Layout under the prefix: the program and its template in a folder of their own (the program
# looks for the template beside itself), a command on PATH that links to it, the desktop entry,
# the icons, the manual page and the AppStream metainfo. This is the Linux desktop's layout;
# other systems lay the template out differently beside the program.
if(VORANIX_FUZZ OR WIN32 OR APPLE)
    return()
endif()

set(VORANIX_APP_ID setup-voranix)
# The AppStream component's id, which its metainfo file is named after.
set(VORANIX_COMPONENT_ID invalid.voranix.setup_voranix)
# Both relative to the prefix; the README and the package tests name these places.
set(VORANIX_INSTALL_APPDIR lib/${VORANIX_APP_ID})
set(VORANIX_INSTALL_BINDIR bin)
set(VORANIX_COMMAND ${VORANIX_APP_ID})
# Files made at configure time, to be installed from here.
set(_voranix_made_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_voranix_made_dir})

# --- The record of an install, for uninstalling it. First, before any file goes in: which of
# the folders that an install may make (every destination below, and the folders above them)
# are not there yet. The files follow at the end.
set(_voranix_destinations
    ${VORANIX_INSTALL_BINDIR} ${VORANIX_INSTALL_APPDIR}/template share/applications share/metainfo
    share/man/man1 share/icons/hicolor/scalable/apps share/icons/hicolor/48x48/apps
    share/icons/hicolor/128x128/apps)
configure_file(${PROJECT_SOURCE_DIR}/scripts/uninstall.sh ${_voranix_made_dir}/uninstall COPYONLY)
install(CODE "set(_voranix_appdir \"${VORANIX_INSTALL_APPDIR}\")
set(_voranix_uninstall_script \"${_voranix_made_dir}/uninstall\")
set(_voranix_destinations \"${_voranix_destinations}\")" COMPONENT uninstall)
install(CODE [[
    # A staged install (DESTDIR, a package) is not uninstalled from its prefix: no record.
    if("$ENV{DESTDIR}" STREQUAL "")
        # A relative prefix is taken from the working directory, as the install rules take it.
        get_filename_component(_voranix_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
        set(_voranix_record "${_voranix_prefix}/${_voranix_appdir}/install-record.txt")
        set(_voranix_made_folders)
        if(NOT EXISTS "${_voranix_prefix}")
            list(APPEND _voranix_made_folders .)
        endif()
        foreach(_voranix_folder IN LISTS _voranix_destinations)
            while(_voranix_folder)
                if(NOT EXISTS "${_voranix_prefix}/${_voranix_folder}")
                    list(APPEND _voranix_made_folders "${_voranix_folder}")
                endif()
                get_filename_component(_voranix_folder "${_voranix_folder}" DIRECTORY)
            endwhile()
        endforeach()
        # Installing again into the same prefix keeps what the earlier install made.
        set(_voranix_made_files)
        if(EXISTS "${_voranix_record}")
            file(STRINGS "${_voranix_record}" _voranix_lines)
            foreach(_voranix_line IN LISTS _voranix_lines)
                if(_voranix_line MATCHES "^folder (.+)$")
                    list(APPEND _voranix_made_folders "${CMAKE_MATCH_1}")
                elseif(_voranix_line MATCHES "^file (.+)$")
                    list(APPEND _voranix_made_files "${CMAKE_MATCH_1}")
                endif()
            endforeach()
        endif()
    endif()
]] COMPONENT uninstall)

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
file(REMOVE ${_voranix_made_dir}/${VORANIX_COMMAND})
file(CREATE_LINK ${_voranix_link_target} ${_voranix_made_dir}/${VORANIX_COMMAND} SYMBOLIC)
install(FILES ${_voranix_made_dir}/${VORANIX_COMMAND} DESTINATION ${VORANIX_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/resources/${VORANIX_APP_ID}.desktop
        DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/${VORANIX_APP_ID}.svg
        DESTINATION share/icons/hicolor/scalable/apps)
foreach(_voranix_size 48 128)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/${VORANIX_APP_ID}-${_voranix_size}.png
            DESTINATION share/icons/hicolor/${_voranix_size}x${_voranix_size}/apps
            RENAME ${VORANIX_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/${VORANIX_COMPONENT_ID}.metainfo.xml
        DESTINATION share/metainfo)

# The manual page, compressed as Debian's policy asks (gzip -9n: the same bytes on every build).
set(_voranix_man ${_voranix_made_dir}/${VORANIX_COMMAND}.1)
configure_file(${PROJECT_SOURCE_DIR}/resources/${VORANIX_COMMAND}.1.in ${_voranix_man} @ONLY)
execute_process(COMMAND gzip -9nf ${_voranix_man} COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${_voranix_man}.gz DESTINATION share/man/man1)

# --- The uninstaller beside the program, and the record it reads: the files of this install
# (and of earlier ones into the same prefix) and the folders they made.
install(CODE [[
    if("$ENV{DESTDIR}" STREQUAL "")
        file(INSTALL DESTINATION "${_voranix_prefix}/${_voranix_appdir}" TYPE PROGRAM
             FILES "${_voranix_uninstall_script}")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_voranix_record}")
        foreach(_voranix_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
            get_filename_component(_voranix_file "${_voranix_file}" ABSOLUTE)
            file(RELATIVE_PATH _voranix_file "${_voranix_prefix}" "${_voranix_file}")
            list(APPEND _voranix_made_files "${_voranix_file}")
        endforeach()
        list(REMOVE_DUPLICATES _voranix_made_files)
        list(REMOVE_DUPLICATES _voranix_made_folders)
        set(_voranix_text "# What cmake --install put below its prefix; read by uninstall.\n")
        string(APPEND _voranix_text "appdir ${_voranix_appdir}\n")
        foreach(_voranix_file IN LISTS _voranix_made_files)
            string(APPEND _voranix_text "file ${_voranix_file}\n")
        endforeach()
        foreach(_voranix_folder IN LISTS _voranix_made_folders)
            string(APPEND _voranix_text "folder ${_voranix_folder}\n")
        endforeach()
        message(STATUS "Recording: ${_voranix_record}")
        file(WRITE "${_voranix_record}" "${_voranix_text}")
    endif()
]] COMPONENT uninstall)

# --- The Debian package: cpack -G DEB in the build folder
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VORANIX_APP_ID})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VORANiX")
set(CPACK_PACKAGE_CONTACT "VORANiX developers <developers@voranix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set the default folder of VORANiX")
# Lines within 80 columns, as the control file shows them (each behind one space).
set(CPACK_PACKAGE_DESCRIPTION
    "Setup VORANiX is a small dialog in which a user sets the default folder that
VORANiX opens. It keeps the setting in qorConfig.json in the home folder,
creating the file from a template on its first start.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The package's own revision, and its changelog, whose newest entry must name this version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(_voranix_changelog ${PROJECT_SOURCE_DIR}/resources/debian/changelog)
file(STRINGS ${_voranix_changelog} _voranix_newest LIMIT_COUNT 1)
if(NOT _voranix_newest MATCHES "^${VORANIX_APP_ID} \\(${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\\) ")
    message(FATAL_ERROR "${_voranix_changelog} begins with \"${_voranix_newest}\"; its newest entry "
                        "must be for ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
configure_file(${_voranix_changelog} ${_voranix_made_dir}/changelog.Debian COPYONLY)
execute_process(COMMAND gzip -9nf ${_voranix_made_dir}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
# What only the package holds, in a component that a plain install leaves out: the changelog,
# the copyright file (in Debian's machine-readable format) and the lintian overrides.
install(FILES ${_voranix_made_dir}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/resources/debian/copyright
        DESTINATION share/doc/${VORANIX_APP_ID} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME ${VORANIX_APP_ID}
        COMPONENT debian EXCLUDE_FROM_ALL)
# One package of exactly these components: the program's files and the package's own; not the
# uninstaller of a plain install.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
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
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libtk8.6, libtcl8.6, libatk-bridge2.0-0 | libatk-bridge2.0-0t64, libatk1.0-0 | libatk1.0-0t64, libglib2.0-0 | libglib2.0-0t64, libstdc++6, libc6")
endif()
include(CPack)
