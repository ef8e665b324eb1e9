#!/usr/bin/env bash
# Removes what `cmake --install` put into one prefix, as the install's record beside this script
# lists it: the files, then the folders that the install made, each only once it is empty; it
# names each path it removed. Every path in the record is checked first; one that could lie
# outside the prefix stops the uninstall before anything is removed. Installed as <prefix>/lib/setup-voranix/uninstall; a package has
# neither this nor a record, and its files are dpkg's to remove.
# Usage: <prefix>/lib/setup-voranix/uninstall
set -euo pipefail

# Relative, and no step leads up or stays in place: "a/b" passes, "/a", "../a", "a/./b" and
# "a//b" do not.
inside_prefix() {
    local path=$1 step
    [[ -n $path && $path != /* && $path != */ ]] || return 1
    IFS=/ read -r -a steps <<<"$path"
    for step in "${steps[@]}"; do
        [[ -n $step && $step != . && $step != .. ]] || return 1
    done
}

main() {
    local here record
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    record=$here/install-record.txt
    if [[ ! -f $record ]]; then
        echo "uninstall: no install record at $record" >&2
        exit 1
    fi

    local kind path appdir="" files=() folders=() refused=()
    while IFS=' ' read -r kind path; do
        case $kind in
            appdir) appdir=$path ;;
            file) files+=("$path") ;;
            folder) folders+=("$path") ;;
            '' | '#'*) ;;
            *) refused+=("$kind $path") ;;
        esac
    done <"$record"
    # The prefix is the folder that holds the record's folder at its installed place below it, so
    # a prefix moved as a whole is still found.
    if [[ -z $appdir ]] || ! inside_prefix "$appdir" || [[ $here != */"$appdir" ]]; then
        echo "uninstall: $record does not say where it lies below its prefix" >&2
        exit 1
    fi
    local prefix=${here%/"$appdir"}
    [[ -n $prefix ]] || prefix=/

    for path in "${files[@]}"; do
        inside_prefix "$path" || refused+=("$path")
    done
    for path in "${folders[@]}"; do
        [[ $path == . ]] || inside_prefix "$path" || refused+=("$path")
    done
    if ((${#refused[@]})); then
        echo "uninstall: $record names paths outside $prefix; nothing was removed:" >&2
        printf '  %s\n' "${refused[@]}" >&2
        exit 1
    fi

    local status=0 removed_files=0 removed_folders=0
    for path in "${files[@]}"; do
        path=$prefix/$path
        if [[ -L $path || -f $path ]]; then
            if rm -f -- "$path"; then
                echo "removed $path"
                removed_files=$((removed_files + 1))
            else
                status=1
            fi
        elif [[ -e $path ]]; then
            echo "uninstall: $path is no longer a file; left alone" >&2
            status=1
        fi
    done
    # Deepest first, so that a folder's own folders have gone before it is tried.
    local by_depth
    by_depth=$(for path in "${folders[@]}"; do
        slashes=${path//[^\/]/}
        printf '%d %s\n' "${#slashes}" "$path"
    done | sort -rn -k1,1 | cut -d' ' -f2-)
    while IFS= read -r path; do
        [[ -n $path ]] || continue
        if [[ $path == . ]]; then
            path=$prefix
        else
            path=$prefix/$path
        fi
        if [[ -d $path ]]; then
            rmdir --ignore-fail-on-non-empty -- "$path" || status=1
            if [[ ! -d $path ]]; then
                echo "removed $path/"
                removed_folders=$((removed_folders + 1))
            fi
        fi
    done <<<"$by_depth"
    echo "uninstall: removed $removed_files files and $removed_folders folders from $prefix"
    return $status
}

main "$@"
