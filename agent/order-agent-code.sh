#!/bin/bash
# Writes agent/agent-code.order, the functions (and data) that nodeos-agent touches from exec to an
# idle node (registered, both watches open), in first-use order. The small-binary link puts them
# together at the front of the executable, so that an idle agent keeps only that part of its code
# resident. The same two passes as scripts/order-operator-code.sh, for the agent.
#
# Usage: agent/order-agent-code.sh BUILD_DIR
#   BUILD_DIR is configured with -DNODEOS_SMALL_BINARY=ON and ld.lld present.
# Needs valgrind, perf (linux-perf), python3 and curl; run as root (perf traces page faults).
#
#   1. valgrind (lackey) records every code block the agent runs, in order, for PROFILE_SECONDS
#      (default 70) against a local test API server that sends a bookmark every 5 s.
#   2. native runs of IDLE_SECONDS (default 20) under perf record the page faults the agent takes;
#      each function or object it faulted on outside the ordered block is added, and the agent is
#      linked again, until no new ones appear (ROUNDS, default 8).
# During both, the server ends every watch now and then and once forgets its history, so the
# idle paths of a long-lived agent are in the profile too: watching again, listing again after
# 410, and (in the longer valgrind pass) closing a connection idle for 45 s.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build="$1"
bin="$build/bin"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
order="$here/agent-code.order"
rounds="${ROUNDS:-8}"
profile_seconds="${PROFILE_SECONDS:-70}"
idle_seconds="${IDLE_SECONDS:-20}"
for tool in valgrind perf python3 curl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-agent-order.XXXXXX")"
cluster_pid=""
cleanup() {
    [ -z "$cluster_pid" ] || kill -TERM "$cluster_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=scripts/start-testcluster.sh
source "$here/../scripts/start-testcluster.sh"
cmake --build "$build" --target nodeos-agent nodeos-testcluster >/dev/null
start_testcluster "$bin" "$work" --bookmark-interval-ms 5000 || { echo "the test API server did not start" >&2; exit 1; }
export KUBECONFIG="$work/kubeconfig" NO_COLOR=1
printf 'VERSION_ID=1.0\n' >"$work/os-release"
printf '#!/bin/sh\nexit 0\n' >"$work/install"
chmod +x "$work/install"
# A fresh state folder and a fresh node name for each run, so every run registers its node.
run=0
agent_arguments() {
    run=$((run + 1))
    echo --node "order-$run" --namespace default --state-dir "$work/state-$run" --installer "$work/install" \
        --version-file "$work/os-release" --no-drain
}

# The symbols of the executable that hold the given addresses, each once, in the order given.
symbols_at() {
    python3 "$here/../scripts/symbols-at.py" "$bin/nodeos-agent" "$1" "$2"
}

url="$(head -n 1 "$work/cluster.log")"
token="$(sed -n 's/^ *token: *//p' "$work/kubeconfig" | head -n 1)"
admin() { curl -sk -o /dev/null -H "Authorization: Bearer $token" -X POST "$url/testcluster/$1"; }
# Ends the watches a few times after `1` seconds (slower under valgrind), once after forgetting
# the history.
stir() {
    sleep "$1"
    admin close-watches
    sleep "$1"
    admin compact
    admin close-watches
    sleep "$1"
    admin close-watches
}

echo "pass 1: valgrind for ${profile_seconds} s"
stir 12 &
# shellcheck disable=SC2046  # the arguments are words without spaces
timeout -s INT "$profile_seconds" valgrind --tool=lackey --vex-guest-chase=no --trace-superblocks=yes \
    --log-file=/dev/stderr "$bin/nodeos-agent" $(agent_arguments) 2>&1 >"$work/agent.log" |
    awk '/^SB / { if (!seen[$2]++) print $2 }' >"$work/blocks" || true
grep -q 'registered NodeInstance' "$work/agent.log" || { echo "the agent did not register under valgrind" >&2; exit 1; }
symbols_at "$work/blocks" - >"$work/order"
cp "$work/order" "$order"
echo "  $(wc -l <"$order") symbols"

for round in $(seq "$rounds"); do
    cmake --build "$build" --target nodeos-agent >/dev/null
    # shellcheck disable=SC2046
    perf record -q -e page-faults -c 1 -d -o "$work/faults.data" -- "$bin/nodeos-agent" $(agent_arguments) >/dev/null 2>&1 &
    perf_pid=$!
    stir 4 &
    sleep "$idle_seconds"
    kill -INT "$(pgrep -P "$perf_pid")" 2>/dev/null || true
    wait "$perf_pid" || true
    perf script -i "$work/faults.data" -F addr 2>/dev/null | awk '{ print $1 }' >"$work/faults"
    symbols_at "$work/faults" "$order" >"$work/new"
    echo "pass 2, round $round: $(wc -l <"$work/new") new symbols"
    [ -s "$work/new" ] || break
    cat "$work/new" >>"$order"
done
cmake --build "$build" --target nodeos-agent >/dev/null
echo "wrote $order ($(wc -l <"$order") symbols)"
