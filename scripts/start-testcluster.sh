# shellcheck shell=bash
# Sourced by scripts that run the test API server and programs beside it.
# stop_process PID ends a process they started: SIGTERM, up to 5 s to end on its own, then SIGKILL;
# an empty PID or a process already gone is nothing to do.
stop_process() {
    local pid="$1"
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

# start_prefixer FIFO PREFIX [SED_EXPRESSION] makes the FIFO and starts a sed that copies what is
# written into it to standard output, each line edited by SED_EXPRESSION (extended syntax) and
# then prefixed; sets prefixer_pid. The sed ends once every writer has closed the FIFO, so waiting
# for it (end_prefixer) lets a program's last lines through before what the script says next.
start_prefixer() {
    mkfifo "$1" || return 1
    sed -u -E "${3:+$3; }s/^/$2 /" <"$1" &
    # shellcheck disable=SC2034  # read by the caller
    prefixer_pid=$!
}

# end_prefixer PID waits up to 2 s for a prefixer whose writers have ended, then stops it.
end_prefixer() {
    local pid="$1"
    [ -n "$pid" ] || return 0
    for _ in $(seq 20); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    stop_process "$pid"
}

# start_testcluster BIN_DIR WORK_DIR [OPTION...] starts
# nodeos-testcluster on 127.0.0.1 with its kubeconfig in WORK_DIR/kubeconfig and its output in
# WORK_DIR/cluster.log, sets cluster_pid, and waits (up to 15 s) until the server prints its URL,
# which it does once it serves and has written the kubeconfig; OPTIONs go to the server as they
# stand. Returns 1 when it did not start.
start_testcluster() {
    "$1/nodeos-testcluster" --listen 127.0.0.1:0 --kubeconfig "$2/kubeconfig" "${@:3}" >"$2/cluster.log" 2>&1 &
    cluster_pid=$!
    for _ in $(seq 150); do
        grep -q '^https://' "$2/cluster.log" && return 0
        kill -0 "$cluster_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
