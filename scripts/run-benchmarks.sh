#!/bin/bash
# Runs every benchmark program of a build, one after another, each under a header.
# Usage: scripts/run-benchmarks.sh BUILD_DIR
# NODEOS_BENCH_SMOKE=1 in the environment reaches each program and asks it for a short smoke run.
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
bin_dir="$1/bin"

ran=0
failed=""
for program in bench_decode bench_client bench_testcluster bench_loop bench_scale bench_agent_fleet bench_agent_download; do
    path="$bin_dir/$program"
    [ -x "$path" ] || continue
    echo
    echo "=== $program ==="
    if ! "$path"; then
        failed="$failed $program"
    fi
    ran=$((ran + 1))
done

if [ "$ran" -eq 0 ]; then
    echo "no benchmark programs in $bin_dir (build with -DNODEOS_BUILD_BENCH=ON)" >&2
    exit 1
fi
if [ -n "$failed" ]; then
    echo "benchmarks failed:$failed" >&2
    exit 1
fi
