#!/bin/bash
# The arm64 build end to end, on this (amd64) machine: the cross-compiled operator and kubectl
# plugin are static AArch64 executables; run by the user-mode emulator (qemu-aarch64-static, called
# by name, so no binfmt registration is needed), the operator drives a demo-sized rollout of the
# host build's node agents on the test API server of the host build, and the plugin reads the
# finished rollout's status.
# Usage: arm64_rollout_test.sh BIN_DIR ARM64_BIN_DIR
#   BIN_DIR        the host build's nodeos-testcluster, nodeos-agent and nodeos-demo-agent
#   ARM64_BIN_DIR  nodeos-operator and kubectl-nodeos of the arm64 build (scripts/cross-build.sh)
# Exit status 0 passed, 1 failed, 77 skipped: no arm64 build or no emulator outside CI. In CI
# (CI=true) either one missing fails the test; `make test` makes both.
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 BIN_DIR ARM64_BIN_DIR" >&2
    exit 2
fi
bin="$1"
arm64_bin="$2"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
readonly namespace=arm64
readonly nodes=12
readonly target=2.0
readonly concurrent=3
# The demo's rollout takes about half a minute natively; the emulated operator gets room to spare.
readonly rollout_timeout=120

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
missing() {
    if [ "${CI:-}" = true ]; then fail "$* (make test builds it: scripts/cross-build.sh, scripts/install-deps.sh cross-arm64)"; fi
    echo "SKIPPED: $*" >&2
    exit 77
}

qemu="$(command -v qemu-aarch64-static)" || missing "qemu-aarch64-static is not installed"
for program in nodeos-operator kubectl-nodeos; do
    [ -x "$arm64_bin/$program" ] || missing "$arm64_bin/$program is not built"
done

# 1. What was built: AArch64 executables with no program interpreter, i.e. static.
for program in nodeos-operator kubectl-nodeos; do
    header="$(readelf -h -l "$arm64_bin/$program" 2>&1)" || fail "$program: not an ELF file"
    grep -Eq 'Machine:[[:space:]]+AArch64' <<<"$header" || fail "$program is not an AArch64 executable"
    if grep -q 'INTERP' <<<"$header"; then fail "$program is linked dynamically"; fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-arm64-test.XXXXXX")"
cluster_pid=""
operator_pid=""
# shellcheck source=scripts/start-testcluster.sh
source "$repo/scripts/start-testcluster.sh"
# shellcheck source=scripts/start-agents.sh
source "$repo/scripts/start-agents.sh"
cleanup() {
    stop_process "$operator_pid"
    stop_agents
    stop_process "$cluster_pid"
    rm -rf "$work"
}
trap cleanup EXIT

show_logs() {
    echo "--- operator log" >&2; tail -n 30 "$work/operator.log" >&2
    echo "--- progress" >&2; tail -n 5 "$work/view.log" >&2
    echo "--- agents' log" >&2; tail -n 20 "$work/agents.log" >&2
}

# 2. The rollout: the native test server and node agents (without drain: there are no Nodes), the
# emulated operator.
start_testcluster "$bin" "$work" || { cat "$work/cluster.log" >&2; fail "the test cluster did not start"; }
export KUBECONFIG="$work/kubeconfig"
start_agents "$bin" "$work" "$namespace" "$nodes" --no-drain --retry-delay 2s >"$work/agents.log" ||
    fail "the node agents did not start"
"$bin/nodeos-demo-agent" seed --namespace "$namespace" --nodes "$nodes" --to "$target" --concurrent "$concurrent" \
    >"$work/seed.log" 2>&1 || { cat "$work/seed.log" "$work/agents.log" "$work/cluster.log" >&2; fail "seeding failed"; }

NO_COLOR=1 "$qemu" "$arm64_bin/nodeos-operator" >"$work/operator.log" 2>&1 &
operator_pid=$!
started=$SECONDS
"$bin/nodeos-demo-agent" view --namespace "$namespace" --timeout "$rollout_timeout" >"$work/view.log" 2>&1
view_status=$?
elapsed=$((SECONDS - started))

kill -0 "$operator_pid" 2>/dev/null || { show_logs; fail "the emulated operator exited"; }
[ "$view_status" -eq 0 ] || { show_logs; fail "the rollout did not complete within ${rollout_timeout} s"; }
grep -q 'start manager!' "$work/operator.log" || { show_logs; fail "no start-up line in the operator's log"; }
grep -q 'operator manager reconciled' "$work/operator.log" || { show_logs; fail "no reconcile in the operator's log"; }
grep '^rollout complete:' "$work/view.log"
echo "rollout under emulation took ${elapsed} s"
stop_process "$operator_pid"
operator_pid=""
stop_agents

# 3. The finished rollout as the emulated plugin reads it: every node idle at the target.
"$qemu" "$arm64_bin/kubectl-nodeos" status -n "$namespace" >"$work/status.out" 2>&1 ||
    { cat "$work/status.out" >&2; fail "kubectl nodeos status failed"; }
cat "$work/status.out"
expected="update $target $concurrent $nodes/$nodes 0 $nodes 0 0 0 [####################] 100%"
row="$(awk 'NR == 2 { $1 = ""; sub(/^ /, ""); print }' "$work/status.out")"
[ "$row" = "$expected" ] || fail "status row is '$row', expected '$expected'"
[ "$(wc -l <"$work/status.out")" -eq 2 ] || fail "status shows more than the one NodeOS"
echo "PASS"
