#!/usr/bin/env bash
# Tries the README's two commands as a new user would: on a fresh minimal Debian root
# (debootstrap --variant=minbase, nothing else), in private mount and process namespaces, with the
# clone and ../shared copied in. A machine that has been worked on cannot show a missing install
# step; this root can.
#
# Usage: scripts/fresh-root.sh [RELEASE...] [--skip-tests] [USER...]     (as root)
#   RELEASE  bookworm (Debian 12) or trixie (Debian 13); default: this machine's own release.
#            Each named one in turn.
#   root     as root, the clone in /root/voranix
#   user     as a normal user with sudo, the clone in "~/My Projects/dépôt"
#   Each on a fresh copy of the root, one after the other (default: both). Each runs
#   `bash scripts/run.sh` (passes once the window is mapped, then ends it), `bash scripts/test.sh`
#   (unless --skip-tests), then the README's install into ~/.local, its start and its uninstaller,
#   and the Debian package built, installed and removed.
# Usage: scripts/fresh-root.sh --quick [RELEASE...]    the test command's stage: as root, installs
#   the test set, checks that every tool the test stages call is there (install-deps.sh --check),
#   builds the program preset and starts it under Xvfb. Default: this machine's release and the
#   other one.
# Usage: scripts/fresh-root.sh --tk9     as root on trixie: the test set with Tcl/Tk 9.0's
#   development packages; builds the default preset against Tk 9.0 (-DVORANIX_TK=9) and runs every
#   test but the package tests under Xvfb. With --quick (the test command's stage), on trixie's
#   root after the quick steps, so that the test set is installed once.
#
# The unpacked roots and the downloaded packages are kept between runs in VORANIX_FRESH_ROOT_CACHE
# (default ~/.cache/voranix-fresh-root), outside the clone, and so are the logs. The mirror is the
# machine's own: its apt entries of its own release, with the release's name changed where another
# one is wanted. The namespaces end with the script, and with them every mount and process of
# the root.
set -euo pipefail

clone=$(cd "$(dirname "$0")/.." && pwd)
cache=${VORANIX_FRESH_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/voranix-fresh-root}
releases_known=(bookworm trixie)
title="Setup VORANiX"
user=tester
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

log() { printf '[fresh-root] %s\n' "$*"; }

# --- Inside the namespaces: mounts made here go with them.
if [[ ${1:-} == --inside ]]; then
    rootfs=$2
    mount -t proc proc "$rootfs/proc"
    mount --rbind /sys "$rootfs/sys"
    mount --rbind /dev "$rootfs/dev"
    # The host's display alone: the folder stays the root's, so that an X server started inside
    # cannot take a host display's socket path for its own.
    socket=/tmp/.X11-unix/X${DISPLAY#:}
    mkdir -p "$rootfs/tmp/.X11-unix"
    chmod 1777 "$rootfs/tmp/.X11-unix"
    touch "$rootfs$socket"
    mount --bind "$socket" "$rootfs$socket"
    [[ -z ${VORANIX_SHARED_DEBS:-} ]] || mount --bind "$cache/debs" "$rootfs/var/cache/apt/archives"
    shift 2
    exec "$@"
fi

if (($(id -u) != 0)); then
    echo "fresh-root: needs root (debootstrap, namespaces, chroot)" >&2
    exit 1
fi
quick=0
tk9=0
skip_tests=0
whom=()
releases=()
usage() {
    echo "usage: $0 [--quick] [--tk9] [--skip-tests] [root | user]... [$(IFS='|'; echo "${releases_known[*]}")]..." >&2
    exit 2
}
for arg in "$@"; do
    case $arg in
        --quick) quick=1 ;;
        --tk9) tk9=1 ;;
        --skip-tests) skip_tests=1 ;;
        root | user) whom+=("$arg") ;;
        bookworm | trixie) releases+=("$arg") ;;
        *) usage ;;
    esac
done
((${#whom[@]})) || whom=(root user)
((quick + tk9 == 0)) || whom=(root)
# The machine's own release, whose apt entries name the mirror.
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if ((tk9 && !quick)); then
    # Debian 12 has no Tk 9.0.
    [[ ${releases[*]:-trixie} == trixie ]] || usage
    releases=(trixie)
elif ((!${#releases[@]})); then
    releases=("$host_release")
    # The quick check tries the other release too.
    ((!quick)) || readarray -t -O 1 releases < <(printf '%s\n' "${releases_known[@]}" | grep -vx "$host_release")
fi
for release in "${releases[@]}"; do
    [[ " ${releases_known[*]} " == *" $release "* ]] ||
        { echo "fresh-root: this machine runs \"$host_release\"; name bookworm or trixie" >&2; exit 2; }
done
[[ $tk9 == 0 || " ${releases[*]} " == *" trixie "* ]] || usage

bash "$clone/scripts/install-deps.sh" fresh-root
mkdir -p "$cache/debs/partial" "$cache/runs"
mode=$( ((quick)) && echo quick || echo "${whom[*]}" | tr ' ' -)$( ((!tk9)) || echo -tk9)
all_logs=$cache/logs/$(date -u +%Y%m%d-%H%M%S)-$mode-$(tr ' ' - <<<"${releases[*]}")
mkdir -p "$all_logs"
# One apt at a time may use the downloaded packages; a run beside another downloads its own.
exec {debs_lock}>"$cache/debs.lock"
if flock -n "$debs_lock"; then
    export VORANIX_SHARED_DEBS=1
else
    log "another run holds $cache/debs: this one downloads its own packages"
fi

# entries_for RELEASE: the machine's Debian entries of its own release (the release itself, its
# updates and security), with RELEASE's name in the place of its own: the same mirrors.
entries_for() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
        awk -v host="$host_release" -v release="$1" '
            $2 == host || index($2, host "-") == 1 { print $1, release substr($2, length(host) + 1), $3 }' |
        sort -u
}

# prepare_base RELEASE: the minimal root of RELEASE in $base, made once and kept.
prepare_base() {
    local release=$1 entries mirror
    entries=$(entries_for "$release")
    mirror=$(awk -v release="$release" '$2 == release { print $1; exit }' <<<"$entries")
    [[ -n $mirror ]] ||
        { echo "fresh-root: the machine's apt has no entry for its own release, $host_release" >&2; return 1; }
    base=$cache/$release-minbase
    [[ ! -f $base.done ]] || return 0
    log "debootstrap --variant=minbase $release from the machine's mirror into $base"
    rm -rf --one-file-system "$base" "$base.done"
    # debootstrap mounts in the root while it works: in a namespace, none can outlive it.
    unshare --mount --propagation private debootstrap --variant=minbase \
        --cache-dir="$cache/debs" "$release" "$base" "$mirror" >"$logs/debootstrap.log" 2>&1 ||
        { tail -n 20 "$logs/debootstrap.log" >&2; return 1; }
    sed 's/^/deb /' <<<"$entries" >"$base/etc/apt/sources.list"
    rm -f "$base"/var/cache/apt/archives/*.deb
    touch "$base.done"
}

# The host's display, shared into the root through its socket.
source "$clone/scripts/xvfb.sh"
start_xvfb
run=""
# The namespaces have ended by then, so nothing below the copy can be mounted; checked all the
# same before the copy is removed.
remove_run() {
    [[ -n $run ]] || return 0
    if findmnt -rn -o TARGET | grep -qF "$run"; then
        echo "fresh-root: mounts left below $run; not removed" >&2
        return 1
    fi
    rm -rf --one-file-system "$run"
    run=""
}
trap 'kill "$XVFB_PID" 2>/dev/null || true; remove_run' EXIT

# A tree as git would check it out, with the changes not yet committed.
copy_clone() {
    mkdir -p "$1"
    git -C "$clone" ls-files -z --cached --others --exclude-standard |
        (cd "$clone" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$1"
}

first_failure() {
    grep -m 1 -E '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|^FAIL|: FAIL|[Ee]rror:|missing:|not found|^== Failed|^E: ' "$1" ||
        tail -n 1 "$1"
}

# report WHO COMMAND STATUS SECONDS LOG, also into the summary.
report() {
    local line
    line=$(printf '%-8s %-5s %-34s %-9s %5d s' "$release" "$1" "$2" "$3" "$4")
    [[ $3 == passed ]] || line+="  first failure: $(first_failure "$5")"
    echo "$line" >>"$all_logs/results.txt"
    log "$line"
}

# in_root WHO COMMAND...: the command in the root, in a login's plain environment.
in_root() {
    local who=$1 home=/root name=root
    shift
    local as=()
    if [[ $who == user ]]; then
        home=/home/$user name=$user
        as=(setpriv --reuid="$user" --regid="$user" --init-groups)
    fi
    chroot "$rootfs" "${as[@]}" env -i PATH="$path" HOME="$home" USER="$name" LOGNAME="$name" \
        LANG=C.UTF-8 TERM=dumb DISPLAY="$DISPLAY" VORANIX_IN_FRESH_ROOT=1 "$@"
}

# step WHO NAME DIR SCRIPT: a command run from DIR, to its end.
step() {
    local who=$1 name=$2 dir=$3 script=$4 started=$SECONDS status=0
    local out=$logs/$who-${name//[^a-z.]/_}.log
    log "$who: $name (log: $out)"
    in_root "$who" bash -c 'cd "$1" && eval "$2"' _ "$dir" "$script" >"$out" 2>&1 </dev/null ||
        status=$?
    report "$who" "$name" "$( ((status)) && echo "status $status" || echo passed)" \
        $((SECONDS - started)) "$out"
    return $status
}

# window_step WHO NAME DIR SCRIPT: a command that ends in the dialog; passes once its window is
# mapped on the host's display, then ends it.
window_step() {
    local who=$1 name=$2 dir=$3 script=$4 started=$SECONDS status=0 shown=0
    local out=$logs/$who-${name//[^a-z.]/_}.log
    log "$who: $name (log: $out)"
    in_root "$who" bash -c 'cd "$1" && eval "$2"' _ "$dir" "$script" >"$out" 2>&1 </dev/null &
    local pid=$! deadline=$((SECONDS + 3600))
    local windows
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do
        windows=$(xwininfo -root -children)
        if grep -qF "\"$title\"" <<<"$windows"; then
            shown=1
            break
        fi
        if grep -qF '"Error"' <<<"$windows"; then
            echo 'FAIL: an "Error" box instead of the window' >>"$out"
            break
        fi
        sleep 0.5
    done
    local seconds=$((SECONDS - started))
    kill "$pid" 2>/dev/null || true
    wait "$pid" || status=$?
    if ((shown)); then
        echo "the window was mapped after $seconds s" >>"$out"
        report "$who" "$name" passed "$seconds" "$out"
    else
        echo "no window (status $status)" >>"$out"
        report "$who" "$name" "status $status" "$seconds" "$out"
        return 1
    fi
}

# The rest runs in the namespaces, on a fresh copy of the root for each user.
session() {
    local who=$1 home=/root/voranix status=0
    [[ $who == user ]] && home="/home/$user/My Projects/dépôt"
    run=$(mktemp -d "$cache/runs/XXXXXX")
    rootfs=$run/root
    log "$release, $who: a fresh copy of the root in $rootfs"
    cp -a --reflink=auto "$base" "$rootfs"
    cp -L /etc/resolv.conf "$rootfs/etc/resolv.conf"
    # A root that lives for one run: dpkg need not sync each file it unpacks.
    echo force-unsafe-io >"$rootfs/etc/dpkg/dpkg.cfg.d/fresh-root-unsafe-io"
    copy_clone "$rootfs$home"
    # ../shared may be a link; what it leads to is copied.
    cp -aH "$clone/../shared" "$(dirname "$rootfs$home")/shared"
    dpkg --root="$rootfs" --get-selections >"$logs/$who-packages-before.txt"

    export rootfs
    local namespaces=(unshare --mount --propagation private --pid --fork --kill-child --
        bash "$clone/scripts/fresh-root.sh" --inside "$rootfs")
    if [[ $who == user ]]; then
        # A normal user with sudo, as a new machine's first user has one.
        "${namespaces[@]}" chroot "$rootfs" bash -c '
            export DEBIAN_FRONTEND=noninteractive
            apt-get update -qq && apt-get install -y -qq --no-install-recommends sudo &&
            useradd -m -s /bin/bash "$1" &&
            echo "$1 ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/"$1"' _ "$user" \
            >"$logs/user-setup.log" 2>&1 </dev/null ||
            { tail -n 20 "$logs/user-setup.log" >&2; return 1; }
        # The clone was copied in first, so useradd found the home folder there already.
        chroot "$rootfs" chown -R "$user:$user" "/home/$user"
    fi

    # Each step in namespaces of its own, so that what one leaves running ends with it: how it
    # passes (step: by its status; window_step: once the dialog is mapped), its name, and its
    # commands as the README gives them.
    local steps=() sudo="sudo "
    [[ $who == user ]] || sudo=""
    # CI's stages: a warning is an error.
    local werror=-DVORANIX_WARNINGS_AS_ERRORS=ON
    if ((quick)); then
        steps+=(step "install-deps.sh test, --check, build"
            "bash scripts/install-deps.sh test && bash scripts/install-deps.sh --check &&
             cmake --preset program $werror && cmake --build --preset program -j \$(nproc)"
            window_step "the program under Xvfb" "exec ./build-program/setupQORV3")
    fi
    if ((tk9)) && [[ $release == trixie ]]; then
        # The build proves that it linked Tk 9.0: a tree that ignored the switch would build
        # against 8.6 and pass.
        steps+=(step "install-deps.sh test, Tcl/Tk 9.0"
            "bash scripts/install-deps.sh test && apt-get install -y -qq --no-install-recommends \
             -o DPkg::Lock::Timeout=600 tcl9.0-dev tk9.0-dev </dev/null"
            step "build against Tk 9.0"
            "cmake --preset default -DVORANIX_TK=9 -DVORANIX_BENCH=OFF $werror &&
             cmake --build --preset default -j \$(nproc) &&
             { ldd build/setupQORV3 | grep -F libtcl9tk9.0 ||
               { echo 'error: the program is not linked with Tk 9.0'; false; }; }"
            step "every test but package's, Xvfb"
            "source scripts/xvfb.sh && start_xvfb && ctest --preset default -LE 'package|slow'")
    fi
    if ((!quick && !tk9)); then
        steps+=(window_step "bash scripts/run.sh" "bash scripts/run.sh")
        ((skip_tests)) || steps+=(step "bash scripts/test.sh" "bash scripts/test.sh")
        steps+=(window_step "install into ~/.local, start"
            "cmake --install build-program --prefix ~/.local --strip && exec ~/.local/bin/setup-voranix"
            step "~/.local's uninstaller"
            "~/.local/lib/setup-voranix/uninstall && test ! -e ~/.local/lib/setup-voranix"
            step "the .deb: build, install, remove"
            "bash scripts/install-deps.sh package && cmake --preset deb && cmake --build --preset deb &&
             cpack --preset deb && ${sudo}apt-get install -y ./build-deb/setup-voranix_*.deb &&
             test -x /usr/bin/setup-voranix && ${sudo}apt-get remove -y setup-voranix &&
             test ! -e /usr/bin/setup-voranix")
    fi
    local i
    for ((i = 0; i < ${#steps[@]}; i += 3)); do
        "${namespaces[@]}" bash -c '"$1" "$2" "$3" "$4" "$5"' _ "${steps[i]}" "$who" \
            "${steps[i + 1]}" "$home" "${steps[i + 2]}" || { status=1; ((!quick && !tk9)) || break; }
    done
    if ((!quick && !tk9)); then
        dpkg --root="$rootfs" --get-selections >"$logs/$who-packages-after.txt"
        log "$who: $(comm -13 <(sort "$logs/$who-packages-before.txt") \
            <(sort "$logs/$who-packages-after.txt") | wc -l) packages installed by the commands \
($logs/$who-packages-after.txt)"
        grep -hsE '\((Skipped|Not Run|Disabled)\)' "$logs/$who-bash_scripts_test.sh.log" |
            sed "s/^ */[fresh-root] $who, not run: /" || true
    fi
    remove_run || status=1
    return $status
}

# The steps run in a new shell in the namespaces.
export -f in_root step window_step report first_failure log
export clone user path title all_logs

status=0
for release in "${releases[@]}"; do
    logs=$all_logs/$release
    mkdir -p "$logs"
    export release logs
    prepare_base "$release" || { status=1; continue; }
    for who in "${whom[@]}"; do
        session "$who" || status=1
    done
done
log "results (logs in $all_logs):"
sed 's/^/  /' "$all_logs/results.txt" 2>/dev/null || true
exit $status
