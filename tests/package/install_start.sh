#!/usr/bin/env bash
# The installed command, started from elsewhere with a fresh home folder, opens the dialog and its
# first start copies the installed template byte for byte. The program finds its template from
# its own folder, so every way of reaching it through links, and a prefix moved as a whole, must
# lead there. Needs a display.
# Usage: install_start.sh BUILD_DIR
set -uo pipefail
build_dir=$1
source "$(dirname "$0")/common.sh"
keep_install_manifest "$build_dir"
require_display

# Each case: how the command is reached. Fields: name | folder put on PATH | command.
# In both fields, @prefix stands for the installed prefix and @links for a folder of the user's.
cases=(
    "command on PATH|@prefix/bin|$COMMAND_NAME"
    "command by its full path|/nonexistent|@prefix/bin/$COMMAND_NAME"
    "the user's own link to the command|@links|voranix-setup"
    "prefix moved after installing|@prefix/bin|$COMMAND_NAME"
)

for case_line in "${cases[@]}"; do
    IFS='|' read -r name pathdir command <<<"$case_line"
    prefix=$(scratch prefix)
    if ! cmake --install "$build_dir" --prefix "$prefix" >"$scratch_root/install.log" 2>&1; then
        cat "$scratch_root/install.log" >&2
        fail "$name: cmake --install failed"
        continue
    fi
    if [[ $name == "prefix moved"* ]]; then
        # The old place is gone, so a path fixed at build or install time finds nothing.
        moved=$(scratch moved)
        rmdir "$moved" && mv "$prefix" "$moved" && prefix=$moved
    fi
    links=$(scratch links)
    ln -s "$prefix/bin/$COMMAND_NAME" "$links/voranix-setup"
    pathdir=${pathdir//@prefix/$prefix}
    pathdir=${pathdir//@links/$links}
    command=${command//@prefix/$prefix}

    home=$(scratch home)
    workdir=$(scratch workdir)
    if ! start_dialog "$home" "$workdir" "$pathdir" "$command"; then
        fail "$name: the dialog did not open"
        continue
    fi
    check_first_start "$home" "$workdir" "$(dirname "$(readlink -f "$prefix/bin/$COMMAND_NAME")")/template/$CONFIG_NAME" "$name"
    stop_dialog
done

finish
