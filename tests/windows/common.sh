# Sourced by the tests of the real program under Wine. Arguments of every test: the distribution
# folder and a run folder of its own (emptied first). Needs DISPLAY; WINEPREFIX is the run's
# prefix (scripts/windows/test.sh makes a fresh one), build-windows/wine by default.
#
# The program starts through cmd.exe, which sets HOMEDRIVE and HOMEPATH inside Wine (Wine itself
# derives them from the Linux environment); drive letters point into the run folder. There is no
# window manager: windows are found by their titles, and the message boxes, which are Windows'
# own, get their keys with xdotool.
set -euo pipefail
# A step that fails where no case expects it names itself, so that no test ends without a reason.
trap 'echo "FAIL: \"$BASH_COMMAND\" ended with status $?" \
    "(line $LINENO of ${BASH_SOURCE[0]##*/})" >&2' ERR

dist=$(realpath "$1")
run=$(realpath -m "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
wine_run=$root/scripts/windows/wine-run.sh
source "$root/scripts/windows/wine-env.sh"
program_dir=$dist/bin
template=$program_dir/Lib/site-packages/voranix/template/qorConfig.json
icon=$program_dir/Lib/QORsetup.ico
: "${DISPLAY:?the tests need a display}"
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wine}
# Non-ASCII folder names pass from these scripts into Wine as UTF-8.
export LC_ALL=C.UTF-8
# Seconds for any one wait: generous, for a loaded machine.
limit=${VORANIX_WINE_LIMIT:-180}

rm -rf "$run"
mkdir -p "$run"
failures=0
started=()

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Ends the test: its status tells CTest. A program still running is ended first, since CTest
# waits for it. An unprivileged run's scratch folder goes when the test passes, and stays, named,
# when it fails.
finish() {
    local name
    for name in "${started[@]}"; do stop_program "$name"; done
    if ((${#as_user[@]})); then
        "${as_user[@]}" wineserver -k 2>/dev/null || true
        "${as_user[@]}" wineserver -w 2>/dev/null || true
    fi
    if ((failures > 0)); then
        [[ -z $scratch ]] || echo "the unprivileged run is kept in $scratch" >&2
        echo "$failures failure(s)" >&2
        exit 1
    fi
    [[ -z $scratch ]] || rm -rf "$scratch"
    echo "all passed"
}

# What runs Wine: nothing but the command itself, unless a test runs it as another user.
as_user=()
scratch=

# prepare_prefix: makes the prefix in WINEPREFIX unless it exists, and says why when it fails.
prepare_prefix() {
    [[ ! -f $WINEPREFIX/system.reg ]] || return 0
    local log="$run/wineboot.log"
    "${as_user[@]}" timeout "$limit" "$wine_run" cmd /c rem >"$log" 2>&1 </dev/null || {
        echo "FAIL: no Wine prefix in $WINEPREFIX (status $?); the last lines of its log:" >&2
        tail -n 20 "$log" >&2
        return 1
    }
}
prepare_prefix

# run_as_unprivileged: when the tests run as root, Wine runs as "nobody" from here on, so that
# file permissions apply to it. Nobody may not reach the clone (root's home folder and mktemp's
# folders are root's alone), so the run moves to a scratch folder that every user can reach, with
# a copy of the distribution, of wine-run.sh and a Wine prefix of its own.
run_as_unprivileged() {
    [[ $(id -u) -eq 0 ]] || return 0
    local user=nobody
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/voranix-wine.XXXXXX")
    chmod 755 "$scratch"
    if ! runuser -u "$user" -- test -x "$scratch"; then
        fail "$user cannot reach $scratch"
        finish
    fi
    echo "Wine runs as $user in $scratch"
    cp -r "$dist" "$scratch/dist"
    cp "$wine_run" "$root/scripts/windows/wine-env.sh" "$scratch/"
    chmod -R a+rX "$scratch/dist" "$scratch/wine-run.sh" "$scratch/wine-env.sh"
    dist=$scratch/dist
    program_dir=$dist/bin
    template=$program_dir/Lib/site-packages/voranix/template/qorConfig.json
    icon=$program_dir/Lib/QORsetup.ico
    wine_run=$scratch/wine-run.sh
    run=$scratch/run
    local home="$scratch/home"
    mkdir -p "$run" "$home"
    chown "$user" "$run" "$home"
    as_user=(runuser -u "$user" -- env HOME="$home" WINEPREFIX="$home/prefix" LC_ALL="$LC_ALL"
        DISPLAY="$DISPLAY" WINEDEBUG="${WINEDEBUG:--all}")
    WINEPREFIX="$home/prefix"
    prepare_prefix
}

# The installer, which build.sh makes in the build folder, two levels above the distribution.
msi=$(realpath -m "$dist/../../setupQORV3-windows-x64.msi")

# fresh_prefix NAME: a new Wine prefix in the run folder, for this test alone from here on.
fresh_prefix() {
    export WINEPREFIX="$run/$1"
    rm -rf "$WINEPREFIX"
    prepare_prefix
}

# run_msiexec NAME ACTION PACKAGE [PROPERTY=VALUE...]: runs Windows Installer silently (ACTION /i
# or /x) on PACKAGE, a Linux path, with a log, $run/NAME.log, and prints its exit status (cut to 8
# bits by Wine: 1603 shows as 67). The command line is the one a user types on Windows, each value
# in quotes (INSTALLDIR="C:\My Apps"), and runs from a batch file: Wine would quote a whole
# argument ("INSTALLDIR=C:\My Apps"), which Wine 10's msiexec refuses (error 1639). The package
# and the log are reached through drives of their own, so that the batch file is plain ASCII.
run_msiexec() {
    local name=$1 action=$2 package=$3 status=0 property line
    shift 3
    map_drive M "$(dirname "$package")"
    map_drive L "$run"
    line="msiexec $action \"M:\\$(basename "$package")\""
    for property in "$@"; do
        line+=" ${property%%=*}=\"${property#*=}\""
    done
    line+=" /qn /l*v \"L:\\$name.log\""
    printf '%s\r\nexit /b %%errorlevel%%\r\n' "$line" >"$run/$name.bat"
    "${as_user[@]}" timeout "$limit" "$wine_run" cmd /c "L:\\$name.bat" >"$run/$name.out" 2>&1 \
        </dev/null || status=$?
    echo "$status"
}

# msi_failed NAME STATUS: says why the installer run NAME ended with STATUS.
msi_failed() {
    fail "msiexec ($1) ended with status $2; the last lines of $run/$1.log:"
    tr -d '\r' <"$run/$1.log" | grep -v '^$' | tail -n 15 >&2 || true
}

windows_path() {
    local path=$1
    printf 'Z:%s' "${path//\//\\}"
}

# map_drive LETTER FOLDER: the drive LETTER: shows FOLDER.
map_drive() {
    mkdir -p "$2"
    ln -sfn "$2" "$WINEPREFIX/dosdevices/${1,,}:"
}

# launch NAME WORKDIR WINDOWS-COMMAND...: runs the command under Wine in the background from
# WORKDIR; its output, error output and exit status go to $run/NAME.out, .err and .status.
launch() {
    local name=$1 workdir=$2
    shift 2
    rm -f "$run/$name.status"
    started+=("$name")
    (
        cd "$workdir"
        status=0
        "${as_user[@]}" timeout "$limit" "$wine_run" "$@" \
            >"$run/$name.out" 2>"$run/$name.err" </dev/null || status=$?
        echo "$status" >"$run/$name.status.new"
        mv "$run/$name.status.new" "$run/$name.status"
    ) &
}

# start_program NAME WORKDIR HOMEDRIVE HOMEPATH: runs the program in the background from
# WORKDIR, as launch does.
# The program's path must hold no space: Wine quotes each argument of its own, so cmd.exe cannot
# be handed a quoted path inside its command. The drive P: shows the folder above the
# distribution, so that a clone in a folder with a space still gives such a path.
start_program() {
    local name=$1 workdir=$2 drive=$3 path=$4
    local distribution exe
    distribution=$(dirname "$program_dir")
    map_drive P "$(dirname "$distribution")"
    exe="P:\\$(basename "$distribution")\\bin\\setupQORV3.exe"
    launch "$name" "$workdir" cmd /c "set HOMEDRIVE=$drive&& set HOMEPATH=$path&& $exe"
}

# stop_program NAME: ends the program NAME where a failed case left it running (with a box
# open, say), so that the next case finds only its own windows.
stop_program() {
    [[ -f $run/$1.status ]] && return 0
    "${as_user[@]}" env WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
    wait_status "$1" >/dev/null
}

# wait_program_gone: waits until no setupQORV3.exe runs in this prefix any more. Wine reports a
# program's exit status a moment before its process is gone and lets go of its files.
wait_program_gone() {
    local tries=0 pid running
    while :; do
        running=0
        for pid in $(pgrep -f 'setupQORV3\.exe' || true); do
            tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" |
                grep -xF "WINEPREFIX=$WINEPREFIX" >/dev/null && running=1
        done
        ((running)) || return 0
        ((tries++ < limit * 10)) || return 1
        sleep 0.1
    done
}

# hold NAME MODE FILE: file_holder.exe (built with the tests; its path in holder) holds FILE in
# MODE, as another program would, from its return until release NAME.
hold() {
    local name=$1 tries=0
    launch "$name" "$run" "$(windows_path "$holder")" "$2" "$(windows_path "$3")" \
        "$(windows_path "$run/$name.ready")" "$(windows_path "$run/$name.release")"
    until [[ -f $run/$name.ready ]]; do
        [[ ! -f $run/$name.status ]] || { fail "$name: $(cat "$run/$name.err")"; return 1; }
        ((tries++ < limit * 10)) || { fail "$name: the holder did not start"; return 1; }
        sleep 0.1
    done
}

release() {
    touch "$run/$1.release"
    local status
    status=$(wait_status "$1")
    [[ $status == 0 ]] || fail "$1: the holder ended with status $status"
}

# wait_status NAME: waits for the program to end and prints its exit status.
wait_status() {
    local tries=0
    until [[ -f $run/$1.status ]]; do
        ((tries++ < limit * 10)) || { echo "timeout"; return 0; }
        sleep 0.1
    done
    cat "$run/$1.status"
}

# find_window TITLE SECONDS: waits up to SECONDS for a shown window with exactly this title and
# prints its id. xdotool's search ends at the first X error, which any window that closes during
# its scan gives, so the search is asked again until the time is up.
find_window() {
    local deadline=$((SECONDS + $2)) id
    while :; do
        id=$(timeout $((deadline > SECONDS ? deadline - SECONDS : 1)) \
            xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) || true
        [[ -z $id ]] || { echo "$id"; return 0; }
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# wait_window TITLE: waits for a shown window with exactly this title and prints its id.
wait_window() {
    find_window "$1" "$limit" || { echo "no window \"$1\"" >&2; return 1; }
}

# wait_file_content FILE TEXT: waits until FILE holds exactly TEXT.
wait_file_content() {
    local tries=0
    until [[ -f $1 && $(cat "$1"; echo .) == "$2." ]]; do
        ((tries++ < limit * 10)) || return 1
        sleep 0.1
    done
}

# send_key WINDOW KEY TITLE: presses KEY in WINDOW, a box or dialog titled TITLE. Under load,
# Wine 10 has refused a key for a box's X window that had gone (BadWindow) just after it was
# found; the key then goes to the window of that title shown now, unless none shows.
send_key() {
    local id=$1 tries
    for ((tries = 0; tries < 10; tries++)); do
        xdotool key --window "$id" "$2" 2>/dev/null && return 0
        id=$(find_window "$3" 5) || return 0
    done
    echo "cannot press $2 in \"$3\"" >&2
    return 1
}

# answer TITLE KEY: waits for the message box or dialog TITLE and presses KEY in it.
answer() {
    local id
    id=$(wait_window "$1") || return 1
    send_key "$id" "$2" "$1"
}

# click WINDOW X Y: a left click at X, Y of the window's client area.
click() {
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

# The button positions of the Windows layout; a click lands just inside the top-left corner, so
# a button that stands elsewhere is missed.
declare -A button_at=([Execute]="400 90" [Quit]="500 90" [Reset]="593 90" [Reference]="593 50")
press() {
    local x y
    read -r x y <<<"${button_at[$2]}"
    click "$1" $((x + 4)) $((y + 4))
}

# press_for WINDOW BUTTON TITLE: presses BUTTON until the box or dialog TITLE shows, and prints
# the box's id. A click that lands while Wine is still activating the window is lost, so a click
# that has not opened the box within a while is repeated; the main window takes no clicks while
# a box is open, so a late first click opens nothing more.
press_for() {
    local id tries
    for ((tries = 0; tries < limit / 10; tries++)); do
        press "$1" "$2"
        id=$(find_window "$3" 10) && { echo "$id"; return 0; }
    done
    echo "\"$2\" opened no \"$3\"" >&2
    return 1
}

# size_of WINDOW: "WIDTHxHEIGHT" of its client area.
size_of() {
    xwininfo -id "$1" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}

# ico_argb FILE SIZE: the SIZE x SIZE image of an .ico (32-bit bitmap entries) as ARGB numbers,
# top row first.
ico_argb() {
    od -A n -v -t u1 "$1" | awk -v want="$2" '
        { for (i = 1; i <= NF; i++) b[n++] = $i }
        function u16(o) { return b[o] + 256 * b[o + 1] }
        function u32(o) { return u16(o) + 65536 * u16(o + 2) }
        END {
            for (e = 0; e < u16(4); e++) {
                d = 6 + 16 * e
                if ((b[d] == 0 ? 256 : b[d]) != want) continue
                at = u32(d + 12)
                if (u32(at + 4) != want || u16(at + 14) != 32) exit 1
                px = at + u32(at)
                for (y = want - 1; y >= 0; y--)
                    for (x = 0; x < want; x++) {
                        p = px + 4 * (y * want + x)
                        printf "%.0f\n", ((b[p + 3] * 256 + b[p + 2]) * 256 + b[p + 1]) * 256 + b[p]
                    }
                exit 0
            }
            exit 1
        }'
}

# window_icon_argb WINDOW SIZE: the window's SIZE x SIZE icon as Wine hands it to X
# (_NET_WM_ICON), top row first; nothing when it has none of that size.
window_icon_argb() {
    xprop -id "$1" -f _NET_WM_ICON 32c _NET_WM_ICON | sed 's/^[^=]*=//' | tr ',' '\n' |
        awk -v want="$2" '
            $1 ~ /^ *[0-9]+ *$/ { v[n++] = $1 + 0 }
            END {
                for (i = 0; i + 1 < n; i += 2 + v[i] * v[i + 1]) {
                    if (v[i] == want && v[i + 1] == want) {
                        for (k = 0; k < want * want; k++) printf "%.0f\n", v[i + 2 + k]
                        exit 0
                    }
                }
            }'
}

# lnk_fields FILE: what a Windows shortcut (.lnk) holds, one "name=value" line each: target (the
# local path it points to), advertised (yes when Windows Installer resolves it instead), and
# those of name, relative, workdir, arguments and icon (its location) that it has. Characters
# beyond ASCII come out as "?", NULs not at all.
lnk_fields() {
    od -A n -v -t u1 "$1" | awk '
        { for (i = 1; i <= NF; i++) b[n++] = $i }
        function u16(o) { return b[o] + 256 * b[o + 1] }
        function u32(o) { return u16(o) + 65536 * u16(o + 2) }
        function bit(value, k) { return int(value / 2 ^ k) % 2 }
        function char(code) {
            return code == 0 ? "" : code >= 32 && code < 127 ? sprintf("%c", code) : "?"
        }
        function ansi(o,   s) { for (s = ""; b[o] != 0; o++) s = s char(b[o]); return s }
        END {
            flags = u32(20)
            at = 76
            if (bit(flags, 0)) at += 2 + u16(at)
            if (bit(flags, 1)) {
                print "target=" ansi(at + u32(at + 16)) ansi(at + u32(at + 24))
                at += u32(at)
            }
            print "advertised=" (bit(flags, 12) ? "yes" : "no")
            split("name relative workdir arguments icon", names, " ")
            for (k = 1; k <= 5; k++) {
                if (!bit(flags, k + 1)) continue
                count = u16(at)
                at += 2
                s = ""
                for (c = 0; c < count; c++)
                    if (bit(flags, 7)) { s = s char(u16(at)); at += 2 } else s = s char(b[at++])
                print names[k] "=" s
            }
        }'
}
