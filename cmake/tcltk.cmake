# Tcl/Tk 8.6 or 9.0: the one VORANIX_TK names, or else 8.6 where it is installed and 9.0 where only
# that is, so a machine with both keeps building as before. The results are the cache variables of
# CMake's FindTCL (TCL_INCLUDE_PATH, TK_INCLUDE_PATH, TCL_LIBRARY, TK_LIBRARY), so paths given by
# hand, as the Windows build gives them, are taken as they stand; FindTCL itself knows neither 9.0
# nor Tk 9's library name.
set(VORANIX_TK "" CACHE STRING "The Tcl/Tk to build against: 8.6 or 9 (empty: 8.6, else 9)")
set_property(CACHE VORANIX_TK PROPERTY STRINGS "" 8.6 9)

if(VORANIX_TK STREQUAL "")
    set(tcltk_versions 8.6 9.0)
elseif(VORANIX_TK MATCHES "^8(\\.6)?$")
    set(tcltk_versions 8.6)
elseif(VORANIX_TK MATCHES "^9(\\.0)?$")
    set(tcltk_versions 9.0)
else()
    message(FATAL_ERROR "VORANIX_TK is 8.6 or 9, not \"${VORANIX_TK}\"")
endif()

set(tcltk_results TCL_INCLUDE_PATH TK_INCLUDE_PATH TCL_LIBRARY TK_LIBRARY)
# A configured build keeps the version it found until another one is asked for.
if(NOT "${VORANIX_TK}" STREQUAL "${VORANIX_TK_ASKED}")
    foreach(result IN LISTS tcltk_results)
        unset(${result} CACHE)
    endforeach()
elseif(DEFINED CACHE{VORANIX_TK_FOUND})
    set(tcltk_versions ${VORANIX_TK_FOUND})
endif()
set(VORANIX_TK_ASKED "${VORANIX_TK}" CACHE INTERNAL "What VORANIX_TK was when Tcl/Tk was found")

foreach(tcltk_version IN LISTS tcltk_versions)
    string(REPLACE "." "" tcltk_nodot ${tcltk_version})
    if(tcltk_version VERSION_LESS 9)
        set(tk_names tk${tcltk_version} tk${tcltk_nodot})
    else()
        set(tk_names tcl9tk${tcltk_version} tcl9tk${tcltk_nodot})
    endif()
    find_path(TCL_INCLUDE_PATH tcl.h PATH_SUFFIXES tcl${tcltk_version})
    find_path(TK_INCLUDE_PATH tk.h PATH_SUFFIXES tcl${tcltk_version} tk${tcltk_version})
    find_library(TCL_LIBRARY NAMES tcl${tcltk_version} tcl${tcltk_nodot})
    find_library(TK_LIBRARY NAMES ${tk_names})
    set(tcltk_missing "")
    foreach(result IN LISTS tcltk_results)
        if(NOT ${result})
            list(APPEND tcltk_missing ${result})
        endif()
    endforeach()
    if(NOT tcltk_missing)
        set(tcltk_found ${tcltk_version})
        break()
    endif()
    # Not this version: the next one searches afresh.
    foreach(result IN LISTS tcltk_results)
        unset(${result} CACHE)
    endforeach()
endforeach()

if(tcltk_missing)
    list(TRANSFORM tcltk_versions PREPEND tk)
    list(TRANSFORM tcltk_versions APPEND -dev)
    list(JOIN tcltk_versions " or " tcltk_debian)
    list(JOIN tcltk_missing ", " tcltk_missing)
    message(FATAL_ERROR "Tcl/Tk development files not found (Debian: ${tcltk_debian}); "
                        "missing: ${tcltk_missing}")
endif()

# Headers of another version would build against the wrong units of text and the wrong counts.
foreach(header IN ITEMS "${TCL_INCLUDE_PATH}/tcl.h;TCL" "${TK_INCLUDE_PATH}/tk.h;TK")
    list(GET header 0 file)
    list(GET header 1 prefix)
    file(STRINGS "${file}" line REGEX "^#[ \t]*define[ \t]+${prefix}_VERSION[ \t]")
    if(NOT line MATCHES "\"${tcltk_found}\"")
        message(FATAL_ERROR "${file} is not of Tcl/Tk ${tcltk_found}: ${line}")
    endif()
endforeach()

set(VORANIX_TK_FOUND ${tcltk_found} CACHE INTERNAL "The version the Tcl/Tk paths are of")
message(STATUS "Tcl/Tk ${tcltk_found}: ${TCL_LIBRARY} ${TK_LIBRARY}")
