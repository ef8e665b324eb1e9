#!/usr/bin/env bash
# Start-up of the setup dialog, from exec to its window mapped under an X server of its own,
# against two minimal Tk programs: "floor" only creates, titles and maps an 850x140 window;
# "widgets" also makes the dialog's label, field and buttons straight from Tcl commands (Tk's own
# cost of that layout). Wall-clock times are interleaved medians; then instruction counts under
# callgrind, which do not depend on the machine's load, and where the program's extra ones go.
# usage: bench/startup.sh [BUILD_FOLDER [RUNS]]    (defaults: build-bench, 11)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-11}
((runs >= 9)) || { echo "use at least 9 runs" >&2; exit 2; }

bash scripts/install-deps.sh bench
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j2 --target setupQORV3 startup_floor startup_probe

program=$(realpath "$build/setupQORV3")
floor=$(realpath "$build/bench/startup_floor")
probe=$(realpath "$build/bench/startup_probe")

work=$(mktemp -d "${TMPDIR:-/tmp}/voranix-startup.XXXXXX")
cleanup() {
    [[ -n ${xvfb_pid:-} ]] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts connections.
: >"$work/display"
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$work/display" 2>/dev/null &
xvfb_pid=$!
until read -r number <"$work/display"; do
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.05
done
export DISPLAY=":$number"

# The usual start: the configuration file is there (the shipped template), so init reads it.
mkdir "$work/home"
cp "$build/template/qorConfig.json" "$work/home/qorConfig.json"
export HOME=$work/home

targets=(floor widgets program)
declare -A command=([floor]="$floor" [widgets]="$floor --widgets" [program]="$program")

echo "== Exec to the window mapped, $runs interleaved runs each (locale ${LC_ALL:-${LANG:-C}}, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
"$probe" "$runs" "floor=${command[floor]}" "widgets=${command[widgets]}" "program=${command[program]}"

echo
echo "== Instructions up to the window's mapping (callgrind)"
declare -A total
for name in "${targets[@]}"; do
    # The first dump ends where Tk maps the window; the rest is the shutdown after the close.
    # shellcheck disable=SC2086 # the command's words
    "$probe" once valgrind --tool=callgrind --dump-after=TkWmMapWindow \
        --callgrind-out-file="$work/callgrind.$name" ${command[$name]} >/dev/null 2>&1
    total[$name]=$(callgrind_annotate "$work/callgrind.$name.1" |
        awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
done
for name in "${targets[@]}"; do
    awk -v name="$name" -v n="${total[$name]}" -v floor="${total[floor]}" -v widgets="${total[widgets]}" \
        'BEGIN { printf "  %-8s %14d Ir  %6.3fx floor  %6.3fx widgets\n", name, n, n / floor, n / widgets }'
done
awk -v p="${total[program]}" -v f="${total[floor]}" 'BEGIN {
    printf "target, the program at most 1.10x the floor in instructions: %.3fx, %s\n", p / f,
           p <= 1.10 * f ? "met" : "not met" }'

# The lists below are cut with head, which leaves sort writing into a closed pipe.
set +o pipefail

# Our own code: the program's namespaces.
own='(setupQORV3|tk|config_file|document|platform)::'

# Inclusive instructions per function (the summary only, no annotated sources).
per_function() {
    callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$1" | awk '
        /^ *[0-9,]+ +\(/ {
            n = $1; gsub(",", "", n)
            key = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", key)
            cost[key] += n
        }
        END { for (key in cost) printf "%d\t%s\n", cost[key], key }'
}
echo
echo "== What the program adds over the floor, in Tcl, Tk and below (inclusive instructions, program"
echo "   minus floor, up to the mapping; the frames above main and our own code left out)"
per_function "$work/callgrind.floor.1" >"$work/floor.tsv"
per_function "$work/callgrind.program.1" >"$work/program.tsv"
awk -F'\t' -v own="$own" 'NR == FNR { floor[$2] = $1; next }
            $2 ~ /PROGRAM TOTALS|\(below main\)|libc-start|ld-linux|:main( |$)/ || $2 ~ own { next }
            { extra = $1 - floor[$2]; if (extra > 0) printf "%14d  %s\n", extra, $2 }' \
    "$work/floor.tsv" "$work/program.tsv" | sort -rn | head -20 | cut -c1-150

echo
echo "== The program's own code (inclusive instructions up to the mapping)"
sort -rn "$work/program.tsv" | awk -F'\t' -v own="$own" '$2 ~ own { printf "%14d  %s\n", $1, $2 }' |
    head -15 | cut -c1-150
