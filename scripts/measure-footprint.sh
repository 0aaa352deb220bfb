#!/bin/bash
# Measures the operator's footprint against a local test API server with no objects:
#   start   time from exec to the first list request's arrival at the server (median of RUNS);
#   memory  resident memory (VmRSS, and its file-backed and anonymous parts) SETTLE seconds
#           after start, read from /proc from outside.
# Usage: scripts/measure-footprint.sh BIN_DIR [IMAGE]
#   BIN_DIR holds nodeos-operator and nodeos-testcluster; with IMAGE, the memory of the operator
#   in that image is measured too (started with podman or docker on the host network).
# Needs curl and jq. RUNS (default 20) and SETTLE (default 5) can be set in the environment.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BIN_DIR [IMAGE]" >&2
    exit 2
fi
bin="$1"
image="${2:-}"
runs="${RUNS:-20}"
settle="${SETTLE:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-footprint.XXXXXX")"
cluster_pid=""
operator_pid=""
container=""
cleanup() {
    [ -z "$operator_pid" ] || kill -KILL "$operator_pid" 2>/dev/null || true
    if [ -n "$container" ]; then "$engine" rm -f "$container" >/dev/null 2>&1 || true; fi
    [ -z "$cluster_pid" ] || kill -TERM "$cluster_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$bin/nodeos-testcluster" --listen 127.0.0.1:0 --kubeconfig "$work/kubeconfig" >"$work/cluster.log" 2>&1 &
cluster_pid=$!
for _ in $(seq 150); do
    grep -q '^https://' "$work/cluster.log" && break
    sleep 0.1
done
url="$(grep -m 1 '^https://' "$work/cluster.log")"
token="$(sed -n 's/^ *token: *//p' "$work/kubeconfig" | head -n 1)"
admin() { curl -sk -H "Authorization: Bearer $token" -X "$1" "$url/testcluster/requests"; }

first_list_us() {
    admin GET | jq -r '[.items[] | select(.method == "GET" and (.target | startswith("/apis/upgrade.nodeos.dev/v1/nodeoss")))][0].time_us // empty'
}

memory_of() {
    awk '/^(VmRSS|RssAnon|RssFile):/ { printf "%s %s kB  ", $1, $2 } END { print "" }' "/proc/$1/status"
}

export KUBECONFIG="$work/kubeconfig" NO_COLOR=1
delays=()
for run in $(seq "$runs"); do
    admin DELETE >/dev/null
    # $EPOCHREALTIME is read by the shell itself, just before it replaces itself with the operator.
    ( printf '%s\n' "$EPOCHREALTIME" >"$work/start"; exec "$bin/nodeos-operator" ) >"$work/operator.log" 2>&1 &
    operator_pid=$!
    arrived=""
    for _ in $(seq 100); do
        arrived="$(first_list_us)"
        [ -n "$arrived" ] && break
        sleep 0.05
    done
    started_us="$(tr -d '.' <"$work/start")"
    [ -n "$arrived" ] || { echo "run $run: no list request arrived" >&2; cat "$work/operator.log" >&2; exit 1; }
    delays+=("$((arrived - started_us))")
    if [ "$run" -lt "$runs" ]; then
        kill -KILL "$operator_pid"; wait "$operator_pid" 2>/dev/null || true
        operator_pid=""
    fi
done
sorted=($(printf '%s\n' "${delays[@]}" | sort -n))
echo "start to first list request over $runs runs: median ${sorted[$((runs / 2))]} us, min ${sorted[0]} us, max ${sorted[$((runs - 1))]} us"
sleep "$settle"
echo "build/bin operator, ${settle} s after start: $(memory_of "$operator_pid")"
kill -KILL "$operator_pid"; wait "$operator_pid" 2>/dev/null || true
operator_pid=""

if [ -n "$image" ]; then
    # shellcheck source=scripts/container-engine.sh
    source "$here/container-engine.sh"
    choose_container_engine
    settle_engine_settings docker.io/library/debian:12
    chmod 0644 "$work/kubeconfig"
    container="$("$engine" run -d --network=host --read-only --cap-drop=ALL \
        -v "$work/kubeconfig:/etc/nodeos/kubeconfig:ro" -e KUBECONFIG=/etc/nodeos/kubeconfig -e NO_COLOR=1 "$image")"
    sleep "$settle"
    pid="$("$engine" inspect --format '{{.State.Pid}}' "$container")"
    echo "image operator, ${settle} s after start: $(memory_of "$pid")"
fi
