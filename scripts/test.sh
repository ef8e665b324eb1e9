#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with CTest's summary.
#
# Usage: scripts/test.sh [--quick]
#   (none)   every stage, as CI runs it: fresh roots and Tk 9.0, sanitizers, Release, fuzzing,
#            Windows under Wine, every test on Linux but the slow ones.
#   --quick  the short loop: the default build and its Linux unit, GUI, end-to-end and
#            screen-reader tests; no package tests and none of the other stages.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case ${1:-} in
    "") ;;
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh test
jobs=$(nproc)

# A stage whose tests fail does not stop the others: every failure is seen in one run, and the
# status at the end says whether any stage failed. A stage's later steps are skipped once one
# of them failed. The line at the end gives each stage's time, as docs/testing.md quotes them.
failed=()
stages=()
declare -A seconds=()
run_stage() {
    local name=$1 started=$SECONDS
    shift
    [[ " ${stages[*]} " == *" $name "* ]] || stages+=("$name")
    [[ " ${failed[*]} " != *" $name "* ]] || return 0
    "$@" || failed+=("$name")
    seconds[$name]=$((${seconds[$name]:-0} + SECONDS - started))
}
# The presets leave warnings as warnings, for users and packagers; here they are errors.
build() {
    cmake --preset "$1" -DVORANIX_WARNINGS_AS_ERRORS=ON >/dev/null &&
        cmake --build --preset "$1" -j "$jobs"
}

# Every label but package and slow has tests in the quick loop, whose CTest arguments choose
# them: a selection that lost one would pass without them.
covers_labels() {
    local label listed
    for label in $(ctest --preset default --print-labels | sed -n 's/^  //p'); do
        [[ $label != package && $label != slow ]] || continue
        listed=$(ctest --preset default -N -L "^$label\$" "$@")
        [[ $listed == *"Total Tests: "[1-9]* ]] ||
            { echo "the quick loop runs no test labelled $label" >&2; return 1; }
    done
}

# The default build and its tests on Linux under Xvfb, with CTest's arguments that choose them.
linux_tests() {
    run_stage tests build default
    ((!quick)) || run_stage tests covers_labels "$@"
    source scripts/xvfb.sh
    run_stage tests start_xvfb
    run_stage tests ctest --preset default "$@"
}

finish() {
    local name line=""
    for name in "${stages[@]}"; do
        line+="${line:+, }$name ${seconds[$name]:-0} s"
    done
    echo "== Stage times: $line; in all $SECONDS s"
    if ((${#failed[@]} > 0)); then
        echo "== Failed: ${failed[*]}" >&2
        exit 1
    fi
    exit 0
}

if ((quick)); then
    # The package tests build and install a .deb of their own: minutes, and only a change to the
    # installation needs them.
    echo "== The quick loop: unit, GUI, end-to-end and screen-reader tests"
    linux_tests -LE slow -E '^package\.'
    finish
fi

# A green run on a machine that has been worked on cannot show a missing install step: the test
# set on fresh minimal roots of Debian 12 and 13, and on Debian 13's the tests against Tk 9.0.
echo "== The test set on fresh minimal roots of Debian 12 and 13, and Tk 9.0 on 13"
if [[ -n ${VORANIX_IN_FRESH_ROOT:-} ]]; then
    echo "skipped: this is one (scripts/fresh-root.sh)"
elif (($(id -u) != 0)); then
    echo "skipped: needs root (debootstrap, namespaces)"
else
    run_stage fresh-root bash scripts/fresh-root.sh --quick --tk9
fi

echo "== Unit tests under the address and undefined-behaviour sanitizers"
run_stage sanitizers build sanitize
run_stage sanitizers ctest --preset sanitize

# Built only: every build type must build without warnings, and Release is the one whose
# optimiser warns where the others do not. The tests themselves run once, in the last stage.
echo "== A Release build of the whole tree"
run_stage release build release

echo "== Fuzzing the document reader"
run_stage fuzzing build fuzz
run_stage fuzzing bash tests/fuzz/run.sh build-fuzz

# --- Windows: the cross build and its tests under Wine, on a display of its own
echo "== The Windows build under Wine"
run_stage windows bash scripts/windows/test.sh build-windows
# --- end of Windows

echo "== Every test"
# The 200 kills of a large in-place save (label slow) take minutes: run by hand, ctest -L slow.
linux_tests -LE slow
finish
