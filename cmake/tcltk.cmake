# Tcl/Tk 8.6 or 9.0, whichever VORANIX_TK names; 8.6 unless asked, so a machine with both keeps
# building as before. The results are the cache variables of CMake's FindTCL (TCL_INCLUDE_PATH,
# TK_INCLUDE_PATH, TCL_LIBRARY, TK_LIBRARY), so paths given by hand, as the Windows build gives
# them, are taken as they stand; FindTCL itself knows neither 9.0 nor Tk 9's library name.
set(VORANIX_TK "8.6" CACHE STRING "The Tcl/Tk to build against: 8.6 or 9")
set_property(CACHE VORANIX_TK PROPERTY STRINGS 8.6 9)

if(VORANIX_TK MATCHES "^8(\\.6)?$")
    set(tcltk_version 8.6)
    set(tcltk_debian tk8.6-dev)
    set(tcl_names tcl8.6 tcl86)
    set(tk_names tk8.6 tk86)
elseif(VORANIX_TK MATCHES "^9(\\.0)?$")
    set(tcltk_version 9.0)
    set(tcltk_debian tk9.0-dev)
    set(tcl_names tcl9.0 tcl90)
    set(tk_names tcl9tk9.0 tcl9tk90)
else()
    message(FATAL_ERROR "VORANIX_TK is 8.6 or 9, not \"${VORANIX_TK}\"")
endif()

# A version changed in a configured build folder: the other version's paths no longer hold.
if(DEFINED CACHE{VORANIX_TK_FOUND} AND NOT VORANIX_TK_FOUND STREQUAL tcltk_version)
    unset(TCL_INCLUDE_PATH CACHE)
    unset(TK_INCLUDE_PATH CACHE)
    unset(TCL_LIBRARY CACHE)
    unset(TK_LIBRARY CACHE)
endif()

find_path(TCL_INCLUDE_PATH tcl.h PATH_SUFFIXES tcl${tcltk_version})
find_path(TK_INCLUDE_PATH tk.h PATH_SUFFIXES tcl${tcltk_version} tk${tcltk_version})
find_library(TCL_LIBRARY NAMES ${tcl_names})
find_library(TK_LIBRARY NAMES ${tk_names})

foreach(found IN ITEMS TCL_INCLUDE_PATH TK_INCLUDE_PATH TCL_LIBRARY TK_LIBRARY)
    if(NOT ${found})
        message(FATAL_ERROR "Tcl/Tk ${tcltk_version} development files not found "
                            "(Debian: ${tcltk_debian}); ${found} is missing")
    endif()
endforeach()

# Headers of another version would build against the wrong units of text and the wrong counts.
foreach(header IN ITEMS "${TCL_INCLUDE_PATH}/tcl.h;TCL" "${TK_INCLUDE_PATH}/tk.h;TK")
    list(GET header 0 file)
    list(GET header 1 prefix)
    file(STRINGS "${file}" line REGEX "^#[ \t]*define[ \t]+${prefix}_VERSION[ \t]")
    if(NOT line MATCHES "\"${tcltk_version}\"")
        message(FATAL_ERROR "${file} is not of ${tcltk_version}: ${line}")
    endif()
endforeach()

set(VORANIX_TK_FOUND ${tcltk_version} CACHE INTERNAL "The version the Tcl/Tk paths are of")
message(STATUS "Tcl/Tk ${tcltk_version}: ${TCL_LIBRARY} ${TK_LIBRARY}")
