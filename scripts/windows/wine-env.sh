# Sourced before Wine runs. wineserver goes on PATH where Debian's Wine keeps it in a folder of its
# own (sid's does), after everything else there. TMPDIR goes: Wine 10 aborts every program
# ("free(): invalid pointer") while it is set, so a run keeps its leftovers in its own WINEPREFIX
# and ends its own server instead.
if ! command -v wineserver >/dev/null; then
    for _wine_folder in /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /usr/lib/wine64; do
        if [[ -x $_wine_folder/wineserver ]]; then
            export PATH=$PATH:$_wine_folder
            break
        fi
    done
    unset _wine_folder
fi
unset TMPDIR
