#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (build-fuzz) and runs every one,
# each starting from its seed corpus in fuzz/corpus/<target>/, whose every
# input is run first: the seeds and the inputs of earlier findings, kept
# there as regression cases. FUZZ_SECONDS (default 40) is the time that the
# fuzzing takes on the clock: the targets run side by side in batches of as
# many as OLMIX_JOBS (default: the cores), and the batches share that time,
# so two cores fuzz as long as fifteen, each target for less. (40 s: with
# the build of the targets, which compile toml++ and a JSON reader in, the
# stage takes about as long as three targets of 60 s each did.) FUZZ_TARGETS
# (names, space-separated) runs only those. Any finding fails the run and
# leaves its input in build-fuzz/findings/. Inputs that the run discovers
# stay in build-fuzz/corpus/, outside the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-40}
jobs=${OLMIX_JOBS:-$(nproc 2>/dev/null || echo 2)}

have_libfuzzer() {
    command -v clang++ > /dev/null &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2> /dev/null
}

if ! have_libfuzzer; then
    echo "-- installing clang and libFuzzer"
    bash scripts/apt-install.sh clang libclang-rt-14-dev
    have_libfuzzer
fi

# What the targets compile in beside the project: toml++, a JSON reader
# and utfcpp to hold outputs to their formats.
bash scripts/apt-install.sh libtomlplusplus-dev nlohmann-json3-dev libutfcpp-dev

CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMIX_WARNINGS_AS_ERRORS=ON
cmake --build build-fuzz -j"$jobs"

mkdir -p build-fuzz/findings
# Every fuzz/fuzz_*.cpp is a target of the same name.
read -r -a targets <<< "${FUZZ_TARGETS:-$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//' | tr '\n' ' ')}"
batches=$(((${#targets[@]} + jobs - 1) / jobs))
each=$((seconds / batches))
[ "$each" -ge 5 ] || each=5
echo "-- ${#targets[@]} targets in $batches batch(es) of up to $jobs, ${each}s each"

failed=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
    batch=("${targets[@]:first:jobs}")
    echo "-- ${batch[*]}: at once"
    pids=()
    for target in "${batch[@]}"; do
        mkdir -p "build-fuzz/corpus/$target"
        # libFuzzer's progress lines go to a log of their own; its final
        # statistics, or the report of a finding, are shown below.
        ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            "build-fuzz/$target" -max_total_time="$each" -timeout=10 -print_final_stats=1 \
            -artifact_prefix="build-fuzz/findings/$target-" \
            "build-fuzz/corpus/$target" "fuzz/corpus/$target" > "build-fuzz/$target.log" 2>&1 &
        pids+=($!)
    done
    for i in "${!batch[@]}"; do
        target=${batch[$i]}
        log="build-fuzz/$target.log"
        if wait "${pids[$i]}"; then
            echo "-- $target:"
            grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done ' "$log" || tail -n 5 "$log"
        else
            tail -n 80 "$log"
            echo "-- $target: finding, input in build-fuzz/findings/ (full log $log)"
            failed=1
        fi
    done
done
[ "$failed" = 0 ] || exit 1
echo "-- fuzzing found nothing"
