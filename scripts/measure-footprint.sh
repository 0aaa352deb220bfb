#!/bin/bash
# Measures the operator's footprint against a local test API server with no objects:
#   start   time from exec to the first list request's arrival at the server, over RUNS starts
#           (median, 90th percentile, least), and the processor time the operator used until it
#           sat idle (all its threads);
#   memory  resident memory (VmRSS, and its anonymous and file-backed parts, the latter split into
#           code, read-only data and relocated data) SETTLE seconds after start, read from /proc
#           from outside.
# Usage: scripts/measure-footprint.sh BIN_DIR [IMAGE]
#   BIN_DIR holds nodeos-operator and nodeos-testcluster; with IMAGE, the memory of the operator
#   in that image is measured too (started with podman or docker on the host network).
# Needs curl and jq. RUNS (default 20) and SETTLE (default 5) can be set in the environment.
# The start time includes the server's share of the TLS handshake and anything else the machine
# runs meanwhile: compare figures taken on a quiet machine, and read the processor time alongside.
# On a busy machine REALTIME=1 (as root) runs the operator and the server under SCHED_FIFO, so
# that other work does not delay them.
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

# shellcheck source=scripts/start-testcluster.sh
source "$here/start-testcluster.sh"
start_testcluster "$bin" "$work" || { echo "the test API server did not start" >&2; exit 1; }
url="$(grep -m 1 '^https://' "$work/cluster.log")"
realtime="${REALTIME:-0}"
[ "$realtime" = 1 ] && chrt -f -a -p 50 "$cluster_pid" >/dev/null
token="$(sed -n 's/^ *token: *//p' "$work/kubeconfig" | head -n 1)"
admin() { curl -sk -H "Authorization: Bearer $token" -X "$1" "$url/testcluster/requests"; }

first_list_us() {
    admin GET | jq -r '[.items[] | select(.method == "GET" and (.target | startswith("/apis/upgrade.nodeos.dev/v1/nodeoss?limit")))][0].time_us // empty'
}

# Processor time of all the process's threads so far, in microseconds.
cpu_us() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%d", sum / 1000 }'
}

memory_of() {
    local pid="$1" exe
    exe="$(readlink "/proc/$pid/exe")"
    awk '/^(VmRSS|RssAnon|RssFile):/ { printf "%s %s kB  ", $1, $2 }' "/proc/$pid/status"
    # The executable's own mappings by permission: code, read-only data, relocated and writable data.
    awk -v exe="$exe" '
        /^[0-9a-f]+-[0-9a-f]+ / { perms = $2; mine = ($6 == exe) }
        /^Rss:/ && mine { part[perms] += $2 }
        END { printf "(code %d kB, read-only data %d kB, data %d kB)\n", part["r-xp"], part["r--p"], part["rw-p"] }' \
        "/proc/$pid/smaps"
}

# The p-th percentile (nearest rank) of the numbers on standard input.
percentile() {
    sort -n | awk -v p="$1" '{ v[NR] = $1 } END { r = int((NR * p + 99) / 100); if (r < 1) r = 1; print v[r] }'
}

export KUBECONFIG="$work/kubeconfig" NO_COLOR=1
: >"$work/delays"
: >"$work/cpu"
for run in $(seq "$runs"); do
    admin DELETE >/dev/null
    # $EPOCHREALTIME is read by the shell itself, just before it replaces itself with the operator.
    (
        [ "$realtime" = 1 ] && chrt -f -p 50 "$BASHPID" >/dev/null
        printf '%s\n' "$EPOCHREALTIME" >"$work/start"
        exec "$bin/nodeos-operator"
    ) >"$work/operator.log" 2>&1 &
    operator_pid=$!
    # Nothing else of ours runs while the operator starts: the request log is read afterwards.
    sleep 0.5
    arrived=""
    for _ in $(seq 50); do
        arrived="$(first_list_us)"
        [ -n "$arrived" ] && break
        sleep 0.1
    done
    started_us="$(tr -d '.' <"$work/start")"
    [ -n "$arrived" ] || { echo "run $run: no list request arrived" >&2; cat "$work/operator.log" >&2; exit 1; }
    echo "$((arrived - started_us))" >>"$work/delays"
    cpu_us "$operator_pid" >>"$work/cpu"
    echo >>"$work/cpu"
    if [ "$run" -lt "$runs" ]; then
        kill -KILL "$operator_pid"; wait "$operator_pid" 2>/dev/null || true
        operator_pid=""
    fi
done
echo "start to first list request over $runs runs: median $(percentile 50 <"$work/delays") us," \
    "p90 $(percentile 90 <"$work/delays") us, least $(percentile 0 <"$work/delays") us"
echo "processor time from exec to idle (all threads): median $(percentile 50 <"$work/cpu") us"
echo "load average while measuring: $(cut -d ' ' -f 1-3 /proc/loadavg)$([ "$realtime" = 1 ] && echo ', under SCHED_FIFO')"
sleep "$settle"
echo "operator from $bin, ${settle} s after start: $(memory_of "$operator_pid")"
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
