#!/usr/bin/env bash
# A bounded fuzzing run over the document reader: seeds a fresh corpus from the shared cases'
# in.json files and fails on any crash, leak or undefined behaviour.
# Usage: tests/fuzz/run.sh BUILD_FOLDER [SECONDS]   (the folder configured with the fuzz preset)
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_FOLDER [SECONDS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzzer="$build/tests/fuzz/document_fuzz"
[[ -x $fuzzer ]] || { echo "no fuzz target at $fuzzer; build the fuzz preset first" >&2; exit 2; }

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
count=0
for seed in "$root"/../shared/vectors/*/in.json; do
    [[ -f $seed ]] || continue
    cp "$seed" "$corpus/$(basename "$(dirname "$seed")").json"
    count=$((count + 1))
done
# CI must seed from the cases; a clone with no ../shared beside it fuzzes from the dictionary.
if ((count == 0)); then
    [[ -z ${CI:-} ]] || { echo "no seeds found in $root/../shared/vectors" >&2; exit 2; }
    echo "no seeds in $root/../shared/vectors: fuzzing from the dictionary alone"
fi

# A failing input is kept in the build folder as crash-*, leak-* or timeout-*. The progress
# lines go to a log; its end is shown, all of what matters on a failure.
log="$build/fuzz.log"
status=0
"$fuzzer" "$corpus" -dict="$root/tests/fuzz/json.dict" -max_total_time="$seconds" \
    -max_len=16384 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/" >"$log" 2>&1 || status=$?
if ((status != 0)); then
    tail -n 80 "$log"
    echo "fuzzing failed (exit status $status); the whole log is $log" >&2
    exit "$status"
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 5 "$log"
