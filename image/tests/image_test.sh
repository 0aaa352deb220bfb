#!/bin/bash
# The operator's image end to end: built from the repository's Dockerfile, it holds no shell and no
# OS userland, is at most 20 MB, runs as user 65532, and with a read-only root file system and no
# capabilities drives a rollout on the test API server, reached by host name (localhost) through a
# kubeconfig mounted read-only and named by KUBECONFIG; real node agents on the host finish the
# nodes it marks.
# Usage: image_test.sh BIN_DIR      (BIN_DIR holds nodeos-testcluster, nodeos-agent and nodeos-demo-agent)
# Exit status 0 passed, 1 failed, 77 skipped: no usable container engine outside CI. In CI
# (CI=true) a missing or unusable engine fails the test.
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 BIN_DIR" >&2
    exit 2
fi
bin="$1"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
readonly tag=localhost/nodeos-operator:image-test
readonly max_image_bytes=20000000
readonly namespace=image-test
readonly nodes=6
readonly rollout_timeout=90

work="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-image-test.XXXXXX")"
cluster_pid=""
container=""
in_pod=""
# shellcheck source=scripts/start-testcluster.sh
source "$repo/scripts/start-testcluster.sh"
# shellcheck source=scripts/start-agents.sh
source "$repo/scripts/start-agents.sh"
cleanup() {
    for started in $container $in_pod; do
        "$engine" stop -t 2 "$started" >/dev/null 2>&1
        "$engine" rm -f "$started" >/dev/null 2>&1
    done
    stop_agents
    stop_process "$cluster_pid"
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
no_engine() {
    if [ "${CI:-}" = true ]; then fail "$* (CI needs a working container engine: scripts/install-deps.sh image)"; fi
    echo "SKIPPED: $*" >&2
    exit 77
}

# shellcheck source=scripts/container-engine.sh
source "$repo/scripts/container-engine.sh"
choose_container_engine 2>"$work/engine.err" || no_engine "$(cat "$work/engine.err")"
if ! "$engine" info >/dev/null 2>"$work/engine.err"; then no_engine "$engine is unusable: $(tail -n 3 "$work/engine.err")"; fi

# 1. The build, the way `make image` does it.
started=$SECONDS
if ! "$repo/scripts/image.sh" "$tag" >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    fail "the image did not build"
fi
echo "image built in $((SECONDS - started)) s with $engine"
# The build has settled whether this machine needs the sandbox settings; take the same decision.
settle_engine_settings docker.io/library/debian:12 || fail "$engine cannot run containers"

# 2. What the image is: its user, labels, size, and that it holds no shell or OS userland.
inspect() { "$engine" image inspect --format "$1" "$tag"; }
user="$(inspect '{{.Config.User}}')"
[ "${user%%:*}" = 65532 ] || fail "the image's user is '$user', not 65532"
for label in version revision source; do
    value="$(inspect "{{index .Config.Labels \"org.opencontainers.image.$label\"}}")"
    [ -n "$value" ] && [ "$value" != "<no value>" ] || fail "label org.opencontainers.image.$label is missing"
done
size="$(inspect '{{.Size}}')"
echo "image size: $size bytes uncompressed"
[ "$size" -le "$max_image_bytes" ] || fail "the image is $size bytes, more than $max_image_bytes"

files_container="$("$engine" create "$tag")" || fail "cannot create a container from the image"
"$engine" export "$files_container" | tar -t >"$work/files" || fail "cannot list the image's files"
"$engine" rm -f "$files_container" >/dev/null
grep -qx 'nodeos-operator' "$work/files" || fail "/nodeos-operator is missing"
grep -qx 'etc/ssl/certs/ca-certificates.crt' "$work/files" || fail "the CA bundle is missing"
if grep -E '(^|/)(sh|bash|dash|ash|busybox|apt|apt-get|dpkg|apk)$' "$work/files"; then
    fail "the image holds a shell or a package manager"
fi
if grep -E '^(bin|sbin|usr|lib|lib64|var/lib/dpkg)(/|$)' "$work/files"; then
    fail "the image holds an OS userland"
fi
if "$engine" run --rm --entrypoint /bin/sh "$tag" -c true >/dev/null 2>&1; then
    fail "a shell ran inside the image"
fi

# 3. A rollout: the test API server on 127.0.0.1, the operator in the image on the host network,
# the node agents (without drain: there are no Nodes) on the host.
start_testcluster "$bin" "$work" || { cat "$work/cluster.log" >&2; fail "the test cluster did not start"; }
url="$(grep -m 1 '^https://' "$work/cluster.log")"

# The server's certificate names 127.0.0.1 and localhost: the operator is given the name, so it has
# to resolve it inside the image. The copy is readable by the image's user.
mkdir -p "$work/mounted"
sed "s#server: https://127.0.0.1:#server: https://localhost:#" "$work/kubeconfig" >"$work/mounted/kubeconfig"
grep -q 'server: https://localhost:' "$work/mounted/kubeconfig" || fail "unexpected kubeconfig from the test cluster"
chmod 0644 "$work/mounted/kubeconfig"

export KUBECONFIG="$work/kubeconfig"
start_agents "$bin" "$work" "$namespace" "$nodes" --no-drain --retry-delay 2s >"$work/agents.log" ||
    fail "the node agents did not start"
"$bin/nodeos-demo-agent" seed --namespace "$namespace" --nodes "$nodes" >"$work/seed.log" 2>&1 ||
    { cat "$work/seed.log" "$work/agents.log" >&2; fail "seeding failed"; }

container="$("$engine" run -d --network=host --read-only --cap-drop=ALL --security-opt=no-new-privileges \
    -v "$work/mounted/kubeconfig:/etc/nodeos/kubeconfig:ro" -e KUBECONFIG=/etc/nodeos/kubeconfig -e NO_COLOR=1 \
    "$tag")" || fail "the operator's container did not start"
echo "operator container ${container:0:12} against $url (as localhost)"

"$bin/nodeos-demo-agent" view --namespace "$namespace" --timeout "$rollout_timeout" >"$work/view.log" 2>&1
view_status=$?
"$engine" logs "$container" >"$work/operator.log" 2>&1

show_logs() {
    echo "--- operator log" >&2; tail -n 30 "$work/operator.log" >&2
    echo "--- progress" >&2; tail -n 5 "$work/view.log" >&2
    echo "--- agents' log" >&2; tail -n 20 "$work/agents.log" >&2
}
[ "$("$engine" inspect --format '{{.State.Running}}' "$container")" = true ] || { show_logs; fail "the operator exited"; }
[ "$view_status" -eq 0 ] || { show_logs; fail "the rollout did not complete within ${rollout_timeout} s"; }
grep '^rollout complete:' "$work/view.log"
stop_agents
grep -q 'start manager!' "$work/operator.log" || { show_logs; fail "no start-up line in the operator's log"; }
grep -q 'operator manager reconciled' "$work/operator.log" || { show_logs; fail "no reconcile in the operator's log"; }

# 4. The running process as the kernel sees it: user 65532, no capabilities.
pid="$("$engine" inspect --format '{{.State.Pid}}' "$container")"
status="$(cat "/proc/$pid/status")" || fail "cannot read the operator's /proc entry"
grep -Eq '^Uid:\s+65532\s+65532\s+65532\s+65532$' <<<"$status" || fail "the operator does not run as 65532: $(grep Uid <<<"$status")"
grep -Eq '^CapEff:\s+0+$' <<<"$status" || fail "the operator holds capabilities: $(grep CapEff <<<"$status")"
echo "operator in the image: $(grep VmRSS <<<"$status" | tr -s ' \t' ' ') after the rollout"

# 5. In a pod: no kubeconfig, the service account's token and CA where Kubernetes mounts them.
account="$work/serviceaccount"
mkdir -p "$account"
sed -n 's/^ *token: *//p' "$work/kubeconfig" | head -n 1 | tr -d '\n' >"$account/token"
sed -n 's/^ *certificate-authority-data: *//p' "$work/kubeconfig" | head -n 1 | base64 -d >"$account/ca.crt"
chmod 0755 "$account"
chmod 0644 "$account/token" "$account/ca.crt"
port="${url##*:}"
in_pod="$("$engine" run -d --network=host --read-only --cap-drop=ALL \
    -v "$account:/var/run/secrets/kubernetes.io/serviceaccount:ro" \
    -e KUBERNETES_SERVICE_HOST=localhost -e KUBERNETES_SERVICE_PORT="$port" -e NO_COLOR=1 "$tag")" ||
    fail "the in-cluster container did not start"
for _ in $(seq 100); do
    "$engine" logs "$in_pod" 2>&1 | grep -q 'operator manager reconciled' && break
    sleep 0.1
done
"$engine" logs "$in_pod" >"$work/in_pod.log" 2>&1
grep -q 'operator manager reconciled' "$work/in_pod.log" || {
    tail -n 20 "$work/in_pod.log" >&2
    fail "with the service account, the operator reconciled nothing"
}
echo "PASS"
