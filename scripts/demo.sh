#!/bin/bash
# The demo: a local test API server with a namespace of 12 nodes at version 1.0 and a NodeOS
# asking for 2.0 three at a time, the node-agent simulator finishing each marked node after a
# few seconds, and the operator doing the rollout. Shows the operator's log ([operator]), the
# simulated agents ([agent]) and the progress view ([progress]) as one stream, ends with
# "rollout complete: 12/12 nodes at 2.0" after the plugin's `kubectl nodeos status` of the
# finished rollout, and stops everything it started.
# Usage: scripts/demo.sh BUILD_DIR        (make demo builds first, then runs this)
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
bin="$1/bin"
for program in nodeos-testcluster nodeos-operator nodeos-demo-agent; do
    if [ ! -x "$bin/$program" ]; then
        echo "demo: $bin/$program is missing; build first (make build)" >&2
        exit 1
    fi
done

# The whole demo stays under two minutes: start-up waits at most 15 s, the rollout 90 s.
readonly rollout_timeout=90
readonly namespace=demo

work="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-demo.XXXXXX")"
cluster_pid=""
operator_pid=""
agent_pid=""

# shellcheck source=scripts/start-testcluster.sh
source "$(dirname "${BASH_SOURCE[0]}")/start-testcluster.sh"

cleanup() {
    trap - EXIT INT TERM
    stop_process "$agent_pid"
    stop_process "$operator_pid"
    stop_process "$cluster_pid"
    # The log prefixers end when their writers do; wait for them so no line comes late.
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "[demo] interrupted"; exit 130' INT
trap 'exit 143' TERM

say() { echo "[demo] $*"; }

# 1. The test API server.
if ! start_testcluster "$bin" "$work"; then
    say "the test cluster did not start:"
    cat "$work/cluster.log" >&2
    exit 1
fi
say "test cluster serving at $(head -n 1 "$work/cluster.log")"
export KUBECONFIG="$work/kubeconfig"

# 2. The namespace: 12 idle nodes at 1.0 and a NodeOS asking for 2.0, concurrent 3.
if ! seeded="$("$bin/nodeos-demo-agent" seed --namespace "$namespace")"; then
    say "seeding the demo namespace failed"
    exit 1
fi
say "$seeded"

# 3. The operator and the simulated node agents, their lines interleaved as they come.
say "starting nodeos-operator and the node-agent simulator"
"$bin/nodeos-operator" > >(sed -u 's/^/[operator] /') 2>&1 &
operator_pid=$!
"$bin/nodeos-demo-agent" run --namespace "$namespace" --timeout "$rollout_timeout" \
    > >(tee "$work/agent.out") 2>&1 &
agent_pid=$!
started=$SECONDS

# 4. Whichever ends first decides: the agent when the rollout is done (or timed out), the
# operator only when something went wrong.
finished=""
wait -n -p finished "$agent_pid" "$operator_pid"
status=$?
agent_ended=false
if [ "$finished" = "$agent_pid" ]; then agent_ended=true; fi
elapsed=$((SECONDS - started))
stop_process "$agent_pid"
stop_process "$operator_pid"
agent_pid=""
operator_pid=""
# The finished rollout as the kubectl plugin shows it, read from the still-running test cluster
# (kubectl runs this very binary for `kubectl nodeos status`).
if [ "$agent_ended" = true ] && [ "$status" -eq 0 ] && [ -x "$bin/kubectl-nodeos" ]; then
    say "kubectl nodeos status -n $namespace"
    "$bin/kubectl-nodeos" status -n "$namespace"
fi
stop_process "$cluster_pid"
cluster_pid=""
# Let the last prefixed lines through before the verdict.
wait 2>/dev/null

if [ "$agent_ended" != true ]; then
    say "nodeos-operator ended early with exit status $status"
    exit 1
fi
if [ "$status" -ne 0 ]; then
    say "the rollout did not complete within ${rollout_timeout}s"
    exit 1
fi
say "rollout took ${elapsed}s; stopped the operator, the node agents and the test cluster"
grep '^rollout complete:' "$work/agent.out" | tail -n 1
