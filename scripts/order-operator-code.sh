#!/bin/bash
# Writes manager/operator-code.order, the functions (and data) that the operator touches from
# exec to an idle watch, in first-use order. The small-binary link puts them together at the
# front of the executable, so that an idle operator keeps only that part of its code resident.
#
# Usage: scripts/order-operator-code.sh BUILD_DIR
#   BUILD_DIR is configured with -DNODEOS_SMALL_BINARY=ON and ld.lld present.
# Needs valgrind, perf (linux-perf) and python3; run as root (perf traces page faults).
#
# Two passes against a local test API server with no objects:
#   1. valgrind (lackey) records every code block the operator runs, in order. Valgrind reports a
#      processor of its own, so code picked by processor features differs from a native run.
#   2. native runs of IDLE_SECONDS (default 8: the test server, asked for a bookmark every 5 s,
#      sends its first one within them) under perf record the page faults the operator takes; each
#      function or object it faulted on outside the ordered block is added, and the operator is
#      linked again, until no new ones appear (ROUNDS, default 8).
# Run it again after larger changes to the start-up path: names the file lists that no longer
# exist are skipped at link time, and new code simply lands outside the ordered block.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build="$1"
bin="$build/bin"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
order="$(cd "$here/.." && pwd)/manager/operator-code.order"
rounds="${ROUNDS:-8}"
profile_seconds="${PROFILE_SECONDS:-40}"
idle_seconds="${IDLE_SECONDS:-8}"
for tool in valgrind perf python3; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-order.XXXXXX")"
cluster_pid=""
cleanup() {
    [ -z "$cluster_pid" ] || kill -TERM "$cluster_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=scripts/start-testcluster.sh
source "$here/start-testcluster.sh"
cmake --build "$build" --target nodeos-operator nodeos-testcluster >/dev/null
start_testcluster "$bin" "$work" --bookmark-interval-ms 5000 || { echo "the test API server did not start" >&2; exit 1; }
export KUBECONFIG="$work/kubeconfig" NO_COLOR=1

# The symbols of the executable that hold the given addresses, each once, in the order given.
symbols_at() {
    python3 "$here/symbols-at.py" "$bin/nodeos-operator" "$1" "$2"
}

echo "pass 1: valgrind for ${profile_seconds} s"
timeout -s INT "$profile_seconds" valgrind --tool=lackey --vex-guest-chase=no --trace-superblocks=yes \
    --log-file=/dev/stderr "$bin/nodeos-operator" 2>&1 >"$work/operator.log" |
    awk '/^SB / { if (!seen[$2]++) print $2 }' >"$work/blocks" || true
grep -q 'start manager!' "$work/operator.log" || { echo "the operator did not start under valgrind" >&2; exit 1; }
symbols_at "$work/blocks" - >"$work/order"
cp "$work/order" "$order"
echo "  $(wc -l <"$order") symbols"

for round in $(seq "$rounds"); do
    cmake --build "$build" --target nodeos-operator >/dev/null
    perf record -q -e page-faults -c 1 -d -o "$work/faults.data" -- "$bin/nodeos-operator" >/dev/null 2>&1 &
    perf_pid=$!
    sleep "$idle_seconds"
    kill -INT "$(pgrep -P "$perf_pid")" 2>/dev/null || true
    wait "$perf_pid" || true
    perf script -i "$work/faults.data" -F addr 2>/dev/null | awk '{ print $1 }' >"$work/faults"
    symbols_at "$work/faults" "$order" >"$work/new"
    echo "pass 2, round $round: $(wc -l <"$work/new") new symbols"
    [ -s "$work/new" ] || break
    cat "$work/new" >>"$order"
done
cmake --build "$build" --target nodeos-operator >/dev/null
echo "wrote $order ($(wc -l <"$order") symbols)"
