#!/usr/bin/env bash
# What screen-reader access costs: start-up from exec to the window mapped with the accessibility
# bus absent and present (interleaved medians, startup_probe), the time until the program is on
# the bus, wake-ups while the window sits idle for 10 s, resident memory and the libraries added.
# A program built from an earlier commit, given as BASE, is timed beside ours.
# usage: bench/accessibility.sh [BUILD_FOLDER [RUNS [BASE]]]   (defaults: build-bench, 11)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-11}
base=${3:-}
((runs >= 9)) || { echo "use at least 9 runs" >&2; exit 2; }

if [[ -z ${VORANIX_A11Y_BENCH_BUS:-} ]]; then
    bash scripts/install-deps.sh bench test >/dev/null
    cmake --preset bench -B "$build" >/dev/null
    cmake --build "$build" -j2 --target setupQORV3 startup_probe
    # A private session bus, and the accessibility bus on it, as a desktop with a screen reader has.
    unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
    VORANIX_A11Y_BENCH_BUS=1 exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v -e "^dbus-daemon\[" -e "^SpiRegistry" >&2)
fi

program=$(realpath "$build/setupQORV3")
probe=$(realpath "$build/bench/startup_probe")
[[ -z $base ]] || base=$(realpath "$base")

source scripts/xvfb.sh
start_xvfb
work=$(mktemp -d "${TMPDIR:-/tmp}/voranix-a11y.XXXXXX")
cleanup() {
    [[ -n ${program_pid:-} ]] && kill "$program_pid" 2>/dev/null
    [[ -n ${launcher_pid:-} ]] && kill "$launcher_pid" 2>/dev/null
    kill "$XVFB_PID" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/home"
cp "$build/template/qorConfig.json" "$work/home/qorConfig.json"
export HOME=$work/home

launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [[ -x $candidate ]] && launcher=$candidate && break
done
[[ -n $launcher ]] || { echo "no at-spi-bus-launcher (at-spi2-core)" >&2; exit 1; }
"$launcher" --launch-immediately >/dev/null 2>&1 &
launcher_pid=$!
until dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >/dev/null 2>&1; do
    kill -0 "$launcher_pid" 2>/dev/null || { echo "the accessibility bus did not start" >&2; exit 1; }
    sleep 0.05
done
session=$DBUS_SESSION_BUS_ADDRESS

absent=(env -u DBUS_SESSION_BUS_ADDRESS "$program")
targets=("absent=${absent[*]}" "present=$program")
[[ -z $base ]] || targets=("base=env -u DBUS_SESSION_BUS_ADDRESS $base" "base-bus=$base" "${targets[@]}")
echo "== Exec to the window mapped, $runs interleaved runs each ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
echo "   absent: no session bus; present: a session bus with the accessibility bus on it"
"$probe" "$runs" "${targets[@]}"

# From exec to the program's application on the bus, and what of it follows the map.
echo
echo "== Exec to the application on the accessibility bus ($runs runs, median)"
/usr/bin/python3 - "$program" "$runs" <<'EOF'
import statistics, subprocess, sys, time
import pyatspi
from gi.repository import GLib
program, runs = sys.argv[1], int(sys.argv[2])
desktop = pyatspi.Registry.getDesktop(0)
times = []
for _ in range(runs):
    started = time.monotonic()
    process = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = GLib.MainContext.default()
    while True:
        names = [desktop.getChildAtIndex(i).name for i in range(desktop.childCount)]
        if "Setup VORANiX" in names:
            times.append(time.monotonic() - started)
            break
        if time.monotonic() - started > 30:
            sys.exit("the program never came on the bus")
        context.iteration(False)
    process.kill()
    process.wait()
    # The registry forgets the program once its connection has closed.
    while "Setup VORANiX" in [desktop.getChildAtIndex(i).name for i in range(desktop.childCount)]:
        context.iteration(False)
print(f"  on the bus {statistics.median(times) * 1000:7.1f} ms after exec "
      f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f})")
EOF

# Context switches of every thread while the window sits idle, and its resident memory then.
switches() {
    local pid=$1 total=0 n
    for status in /proc/"$pid"/task/*/status; do
        n=$(awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }' "$status")
        total=$((total + n))
    done
    echo "$total"
}
idle() {
    local name=$1
    shift
    "$@" >/dev/null 2>&1 &
    program_pid=$!
    # Up, mapped and (with the bus) registered before counting starts.
    until xwininfo -name "Setup VORANiX" >/dev/null 2>&1; do sleep 0.05; done
    sleep 2
    local before after rss threads
    before=$(switches "$program_pid")
    sleep 10
    after=$(switches "$program_pid")
    rss=$(awk '/^VmRSS/ { print $2 }' /proc/"$program_pid"/status)
    threads=$(ls /proc/"$program_pid"/task | wc -l)
    printf "  %-8s %4d wake-ups in 10 s idle, %6d kB resident, %d threads\n" "$name" \
        $((after - before)) "$rss" "$threads"
    kill "$program_pid"
    wait "$program_pid" 2>/dev/null || true
    program_pid=
}
echo
echo "== Idle for 10 s (context switches of all threads) and resident memory"
[[ -z $base ]] || idle base env -u DBUS_SESSION_BUS_ADDRESS "$base"
idle absent "${absent[@]}"
DBUS_SESSION_BUS_ADDRESS=$session idle present "$program"

echo
echo "== Shared libraries the program loads"
ldd "$program" | awk '{ print $1 }' | sort >"$work/ours"
echo "  $(wc -l <"$work/ours") in all"
if [[ -n $base ]]; then
    ldd "$base" | awk '{ print $1 }' | sort >"$work/base"
    echo "  added against BASE: $(comm -13 "$work/base" "$work/ours" | tr '\n' ' ')"
fi
