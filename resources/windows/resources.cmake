# The Windows program's resources: its icon, version information and manifest, compiled with the
# toolchain's windres into the executable TARGET. VERSION is the project's version.
function(voranix_windows_resources target version)
    set(VORANIX_ICON ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QORsetup.ico)
    set(VORANIX_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/setupQORV3.manifest)
    set(VORANIX_VERSION ${version})
    set(VORANIX_PUBLISHER "VORANiX")
    set(VORANIX_DESCRIPTION "Setup VORANiX: the default folder of VORANiX")
    # Windows wants four numbers, the missing ones 0.
    string(REPLACE "." ";" _parts "${version}")
    list(APPEND _parts 0 0 0)
    list(SUBLIST _parts 0 4 _parts)
    list(JOIN _parts "," VORANIX_VERSION_COMMAS)
    list(JOIN _parts "." VORANIX_VERSION_DOTS)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/setupQORV3.manifest.in ${VORANIX_MANIFEST}
                   @ONLY)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/setupQORV3.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/setupQORV3.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/setupQORV3.rc)
    # windres reads these itself: a change to either must compile the resources again.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/setupQORV3.rc TARGET_DIRECTORY ${target}
                                PROPERTIES
                                OBJECT_DEPENDS "${VORANIX_MANIFEST};${VORANIX_ICON}")
    # The version, for the installer that build.sh makes: Windows Installer compares three numbers.
    list(SUBLIST _parts 0 3 _parts)
    list(JOIN _parts "." _msi_version)
    file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${_msi_version}\n")
endfunction()
