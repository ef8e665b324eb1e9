#!/usr/bin/env bash
# The real program under Wine when it cannot start, which a program without a console could
# otherwise end unseen: with HOMEPATH unset, Tk's "Error" box once the toolkit is up; with Tcl's
# script library missing, before any window can exist, Windows' own message box. Either stays
# until the user answers it, then the program ends with status 1, having written nothing.
source "$(dirname "$0")/common.sh"

map_drive D "$run/drive-d"
home="$run/drive-d/home/user2"
mkdir -p "$home"

# expect_box NAME TITLE WHAT: the box TITLE shows, holds the program until it is answered, and
# the program then ends with status 1; standard error, where there is one, names WHAT.
expect_box() {
    local name=$1 title=$2 what=$3 box
    box=$(wait_window "$title") || { fail "$name: no \"$title\" box"; stop_program "$name"; return; }
    [[ $(size_of "$box") != 700x140 ]] || fail "$name: the main window shows, not a box"
    [[ ! -f $run/$name.status ]] || fail "$name: the program ended while its box was up"
    send_key "$box" Return "$title"
    status=$(wait_status "$name")
    [[ $status == 1 ]] || fail "$name: exit status $status"
    if [[ -s $run/$name.err ]]; then
        grep -qF "$what" "$run/$name.err" || fail "$name: standard error says $(cat "$run/$name.err")"
    fi
    [[ -z $(ls -A "$home") ]] || fail "$name: the home folder holds $(ls -A "$home")"
}

# cmd's "set HOMEPATH=" removes the variable.
start_program no_homepath "$program_dir" D: ''
expect_box no_homepath Error "The environment variable HOMEPATH is not set"

# A copy of the distribution whose Tcl cannot find its init.tcl, on a drive of its own: cmd
# would cut a path with a space in it.
cp -r "$dist" "$run/no-tcl"
rm "$run/no-tcl/lib/tcl8.6/init.tcl"
map_drive Q "$run/no-tcl"
launch no_tcl "$run/no-tcl/bin" cmd /c "set HOMEDRIVE=D:&& set HOMEPATH=\\home\\user2&& \
Q:\\bin\\setupQORV3.exe"
expect_box no_tcl "Setup VORANiX" "cannot start Tcl"

finish
