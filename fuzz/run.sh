#!/bin/bash
# Builds the fuzz targets with clang 16 and libFuzzer under ASan+UBSan, then runs each target in
# turn for FUZZ_SECONDS seconds (default 600). Each run starts from the committed seed corpus
# and grows a working corpus in the build folder; findings land in BUILD/findings/<target>/ and
# make the script fail. FUZZ_TARGETS picks targets (default: all); FUZZ_JOBS runs that many
# fuzzing processes per target (default 1: the machine is shared).
#
#   fuzz/run.sh [BUILD_DIR]          (make fuzz BUILD=...: BUILD_DIR is $(BUILD)-fuzz)
#   FUZZ_MERGE=1 fuzz/run.sh         also picks FUZZ_SEEDS (25) inputs of the working corpus that
#                                    cover the most edges into BUILD/merged/<target>, to commit
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-600}"
targets="${FUZZ_TARGETS:-reader watch_lines answer kubeconfig}"
jobs="${FUZZ_JOBS:-1}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
    -DNODEOS_SANITIZE=fuzzer-no-link,address,undefined -DNODEOS_FUZZ_ENGINE=libfuzzer \
    -DNODEOS_UNIT_TESTS_ONLY=ON -DNODEOS_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $(printf '%s_fuzz ' $targets)

dictionary() {
    case "$1" in
        reader | watch_lines) echo "$here/dict/json.dict" ;;
        answer) cat "$here/dict/json.dict" "$here/dict/http.dict" >"$build/answer.dict" && echo "$build/answer.dict" ;;
        kubeconfig) echo "$here/dict/kubeconfig.dict" ;;
    esac
}

# With one job libFuzzer runs in this process and prints here; with more it writes fuzz-N.log files.
parallel=""
if [ "$jobs" -gt 1 ]; then parallel="-jobs=$jobs -workers=$jobs"; fi

failed=0
for target in $targets; do
    work="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$work" "$findings"
    echo "== $target: $seconds s"
    set +e
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        nice -n 10 "$build/fuzz/${target}_fuzz" "$work" "$here/corpus/$target" \
        -dict="$(dictionary "$target")" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
        $parallel 2>&1 | tee "$build/$target.log" | grep -E '^#[0-9]+.*(DONE|pulse)|^(==|SUMMARY|stat::)|property broken' || true
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 0 ] || ls "$findings" | grep -q .; then
        echo "!! $target found something: see $findings and $build/$target.log"
        failed=1
    fi
    if [ "${FUZZ_MERGE:-}" = 1 ]; then
        merged="$build/merged/$target"
        rm -rf "$merged" "$merged.all" && mkdir -p "$merged.all"
        "$build/fuzz/${target}_fuzz" -merge=1 -merge_control_file="$merged.control" -max_len=8192 \
            "$merged.all" "$here/corpus/$target" "$work" >/dev/null 2>&1
        echo "   $target seeds: $("$here/pick_seeds.py" "$merged.control" "$merged" "${FUZZ_SEEDS:-25}") in $merged"
    fi
done
exit "$failed"
