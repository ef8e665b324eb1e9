#!/usr/bin/env bash
# The uninstaller that cmake --install leaves beside the program removes exactly what installs
# into that prefix put there: their files, and the folders they made once these are empty. What
# was there before stays, also an empty folder; a record that names a path outside the prefix is
# refused before anything is removed.
# Usage: uninstall.sh BUILD_DIR
set -uo pipefail
build_dir=$1
source "$(dirname "$0")/common.sh"
keep_install_manifest "$build_dir"

appdir=lib/$COMMAND_NAME

install_into() {
    cmake --install "$build_dir" --prefix "$1" >"$scratch_root/install.log" 2>&1 || {
        cat "$scratch_root/install.log" >&2
        fail "cmake --install --prefix $1 failed"
        return 1
    }
}

# Every path below a folder, with the type of each (f, d, l), sorted.
tree() {
    (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | sort)
}

# --- A prefix that did not exist: nothing of it is left, not even the prefix.
prefix=$(scratch fresh)/prefix
if install_into "$prefix"; then
    [[ -x $prefix/$appdir/uninstall && -f $prefix/$appdir/install-record.txt ]] ||
        fail "no uninstaller or record beside the installed program"
    if ! "$prefix/$appdir/uninstall"; then
        fail "uninstalling from a fresh prefix failed"
    fi
    [[ ! -e $prefix ]] || fail "a fresh prefix is left after uninstalling: $(tree "$prefix")"
fi

# --- A prefix given relative to the working directory.
workdir=$(scratch relative)
if (cd "$workdir" && install_into relative/prefix); then
    "$workdir/relative/prefix/$appdir/uninstall" || fail "uninstalling from a relative prefix failed"
    [[ $(tree "$workdir") == "d ./relative" ]] ||
        fail "a relative prefix is left after uninstalling: $(tree "$workdir")"
else
    fail "installing into a relative prefix failed"
fi

# --- A prefix in use: other programs' files and folders, an empty folder of the user's among the
# ones an install would make, and a second install over the first. A cpack run in between
# rewrites the build's install manifest, which the uninstaller does not read.
prefix=$(scratch used)
mkdir -p "$prefix/bin" "$prefix/share/applications" "$prefix/share/man/man1" "$prefix/lib/other"
echo other >"$prefix/bin/other-command"
echo other >"$prefix/share/applications/other.desktop"
echo other >"$prefix/lib/other/data"
before=$(tree "$prefix")
if install_into "$prefix" && install_into "$prefix"; then
    printf '/usr/bin/%s\n' "$COMMAND_NAME" >"$build_dir/install_manifest.txt"
    installed=$(tree "$prefix")
    if ! "$prefix/$appdir/uninstall" >"$scratch_root/uninstall.out"; then
        fail "uninstalling from a prefix in use failed"
    fi
    after=$(tree "$prefix")
    [[ $after == "$before" ]] ||
        fail "the prefix in use differs after uninstalling: $(diff <(echo "$before") <(echo "$after"))"
    # It names exactly what went, each path once, and counts it.
    gone=$(comm -23 <(echo "$installed") <(echo "$after") | sed 's/^d \(.*\)/\1\//; s/^[fl] //' | sort)
    named=$(sed -n "s|^removed $prefix/|./|p" "$scratch_root/uninstall.out" | sort)
    [[ $named == "$gone" ]] ||
        fail "what the uninstaller says it removed differs from what went: \
$(diff <(echo "$gone") <(echo "$named"))"
    folders=$(grep -c '/$' <<<"$gone")
    summary="uninstall: removed $(($(wc -l <<<"$gone") - folders)) files and $folders folders from $prefix"
    [[ $(tail -n 1 "$scratch_root/uninstall.out") == "$summary" ]] ||
        fail "its last line is not \"$summary\": $(tail -n 1 "$scratch_root/uninstall.out")"
fi

# --- The prefix moved as a whole: the uninstaller finds it from its own place.
prefix=$(scratch moving)
if install_into "$prefix/old"; then
    mv "$prefix/old" "$prefix/new"
    "$prefix/new/$appdir/uninstall" || fail "uninstalling from a moved prefix failed"
    [[ ! -e $prefix/new ]] || fail "the moved prefix is left after uninstalling: $(tree "$prefix/new")"
fi

# --- Records that reach outside the prefix: refused, and nothing is removed. The bait is a file
# beside the prefix that each bad line names.
for bad_line in "file /BAIT" "file ../bait" "file bin/../../bait" "folder ../bait-folder" \
    "file bin//$COMMAND_NAME" "file ./bin/$COMMAND_NAME" "appdir ../x" "remove bait"; do
    outer=$(scratch outer)
    prefix=$outer/prefix
    install_into "$prefix" || continue
    echo bait >"$outer/bait"
    mkdir "$outer/bait-folder"
    record=$prefix/$appdir/install-record.txt
    bad_line=${bad_line//\/BAIT/$outer/bait}
    if [[ $bad_line == appdir* ]]; then
        sed -i "s|^appdir .*|$bad_line|" "$record"
    else
        echo "$bad_line" >>"$record"
    fi
    before=$(tree "$outer")
    if "$prefix/$appdir/uninstall" 2>"$scratch_root/refused.log"; then
        fail "a record with \"$bad_line\" was not refused"
    fi
    after=$(tree "$outer")
    [[ $after == "$before" ]] || fail "a refused record with \"$bad_line\" still removed: \
$(diff <(echo "$before") <(echo "$after"))"
done

finish
