#!/bin/bash
# The demo: a rollout of 12 nodes from 1.0 to 2.0 with the real node agents, on one machine.
# Starts the test API server with a Node per node agent (Ready, with a DaemonSet pod on each, web
# pods on a few and a PodDisruptionBudget over them), an HTTPS server holding the 2.0 image that
# asks for a client certificate, 12 nodeos-agent processes (node-01 ... node-12, each with its own
# version file and state folder) that register their NodeInstance objects at 1.0, then a NodeOS
# asking for 2.0 three at a time, and the operator. Each agent downloads and verifies the image,
# installs it, drains its node, "reboots" (its reboot hook ends it; the script starts it again as
# the kubelet would, with a new boot ID) and reports the node done. Shows the agents' lines
# ([node-NN]), the operator's log ([operator]) and the progress view ([progress]) as one stream,
# ends with "rollout complete: 12/12 nodes at 2.0" after the plugin's `kubectl nodeos status`,
# `wait` and `nodes` of the finished rollout, and stops everything it started, also on Ctrl-C.
# Usage: scripts/demo.sh BUILD_DIR        (make demo builds first, then runs this)
# The image is signed (an Ed25519 key pair made for the run, `kubectl nodeos sign`) and every agent
# trusts only that key: each shows "signature by key <id> verified" before it installs.
# With NODEOS_DEMO_BROKEN_NODE=node-NN that node's installer fails every time: its agent holds it
# failed after its third attempt, `kubectl nodeos wait` (started with the rollout) ends with exit
# status 4, and the demo shows the plugin's view of the failed rollout and ends with that status.
# With NODEOS_DEMO_UNSIGNED_NODE=node-NN that node's agent trusts another key only, so to it the
# image is signed by a stranger: it fails the node at once, and `kubectl nodeos wait` ends with 4.
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
bin="$1/bin"
for program in nodeos-testcluster nodeos-operator nodeos-demo-agent nodeos-agent nodeos-artefact-server kubectl-nodeos; do
    if [ ! -x "$bin/$program" ]; then
        echo "demo: $bin/$program is missing; build first (make build)" >&2
        exit 1
    fi
done
for tool in openssl sha256sum mkfifo; do
    if ! command -v "$tool" >/dev/null; then
        echo "demo: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

# The whole demo stays under two minutes: start-up waits at most 15 s for each server and 30 s
# for the agents to register, the rollout 90 s.
readonly rollout_timeout=90
readonly namespace=demo
readonly nodes=12
readonly target=2.0
readonly image_name="nodeos-$target.img"
# The agents run with short waits: a failed attempt is tried again after 2 s, not 30 s.
readonly agent_options=(--retry-delay 2s --ready-timeout 30s --drain-timeout 60s)
readonly nodeos="rollout-to-${target//./-}"
readonly broken_node="${NODEOS_DEMO_BROKEN_NODE:-}"
readonly unsigned_node="${NODEOS_DEMO_UNSIGNED_NODE:-}"
for chosen in "NODEOS_DEMO_BROKEN_NODE=$broken_node" "NODEOS_DEMO_UNSIGNED_NODE=$unsigned_node"; do
    if [ -n "${chosen#*=}" ] && ! [[ "${chosen#*=}" =~ ^node-(0[1-9]|1[0-2])$ ]]; then
        echo "demo: ${chosen%%=*} names one of node-01 ... node-$nodes, not '${chosen#*=}'" >&2
        exit 2
    fi
done
# Either way one node fails, and `kubectl nodeos wait` ends the demo.
readonly failing_node="${broken_node:-$unsigned_node}"

work="$(mktemp -d "${TMPDIR:-/tmp}/nodeos-demo.XXXXXX")"
cluster_pid=""
artefact_pid=""
operator_pid=""
operator_prefixer=""
view_pid=""
view_tee=""
wait_pid=""

scripts="$(dirname "${BASH_SOURCE[0]}")"
# shellcheck source=scripts/start-testcluster.sh
source "$scripts/start-testcluster.sh"
# shellcheck source=scripts/start-agents.sh
source "$scripts/start-agents.sh"

cleanup() {
    trap - EXIT INT TERM
    stop_process "$view_pid"
    stop_process "$wait_pid"
    stop_process "$operator_pid"
    end_prefixer "$view_tee"
    end_prefixer "$operator_prefixer"
    stop_agents
    stop_process "$artefact_pid"
    stop_process "$cluster_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "[demo] interrupted"; exit 130' INT
trap 'exit 143' TERM

say() { echo "[demo] $*"; }
fail() {
    say "$*"
    exit 1
}

# make_image_files DIR: a CA, the image server's certificate for 127.0.0.1 and the agents' client
# certificate (both from that CA, EC P-256, valid for a day), and the image: 4 MiB of random bytes.
make_image_files() {
    local pki="$1/pki"
    mkdir -p "$pki" "$1/images"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=nodeos demo CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
        -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null || return 1
    issue_certificate "$pki" server "/CN=127.0.0.1" $'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth' || return 1
    issue_certificate "$pki" client "/CN=nodeos-agent" 'extendedKeyUsage=clientAuth' || return 1
    head -c $((4 * 1024 * 1024)) /dev/urandom >"$1/images/$image_name"
}

# issue_certificate PKI_DIR NAME SUBJECT EXTENSIONS writes NAME.key and NAME.crt, signed by the CA.
issue_certificate() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$3" \
        -keyout "$1/$2.key" -out "$1/$2.csr" 2>/dev/null &&
        openssl x509 -req -in "$1/$2.csr" -CA "$1/ca.crt" -CAkey "$1/ca.key" -CAcreateserial -days 1 \
            -extfile <(printf '%s\n' "$4") -out "$1/$2.crt" 2>/dev/null
}

# start_artefact_server DIR serves DIR/images over HTTPS to clients with a certificate of the CA;
# sets artefact_pid and artefact_url.
start_artefact_server() {
    "$bin/nodeos-artefact-server" --listen 127.0.0.1:0 --root "$1/images" --cert "$1/pki/server.crt" \
        --key "$1/pki/server.key" --client-ca "$1/pki/ca.crt" >"$1/artefacts.log" 2>&1 &
    artefact_pid=$!
    for _ in $(seq 150); do
        artefact_url="$(grep -m 1 '^https://' "$1/artefacts.log")" && return 0
        kill -0 "$artefact_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# 1. The test API server. Deleted pods stay Terminating for 2 s, as when their containers stop,
# so the budget holds back the second web pod's eviction meanwhile.
start_testcluster "$bin" "$work" --terminating-seconds 2 ||
    { cat "$work/cluster.log" >&2; fail "the test cluster did not start"; }
say "test cluster serving at $(head -n 1 "$work/cluster.log")"
export KUBECONFIG="$work/kubeconfig"

# 2. The image of 2.0 and the HTTPS server it is downloaded from.
make_image_files "$work" || fail "making the certificates and the image failed"
start_artefact_server "$work" || { cat "$work/artefacts.log" >&2; fail "the image server did not start"; }
checksum="$(sha256sum "$work/images/$image_name" | cut -d' ' -f1)"
say "image server at $artefact_url (client certificate required): $image_name, 4 MiB, sha256 $checksum"

# The signature beside the image, by a key made for this run; each node's agent trusts the public
# half, which start_agents finds in the node's keys folder.
openssl genpkey -algorithm ed25519 -out "$work/pki/signing.key" 2>/dev/null &&
    openssl pkey -in "$work/pki/signing.key" -pubout -out "$work/pki/signing.pem" 2>/dev/null &&
    "$bin/kubectl-nodeos" sign --key "$work/pki/signing.key" --version "$target" "$work/images/$image_name" >/dev/null ||
    fail "signing the image failed"
for index in $(seq "$nodes"); do
    mkdir -p "$work/nodes/$(printf 'node-%02d' "$index")/keys"
    cp "$work/pki/signing.pem" "$work/nodes/$(printf 'node-%02d' "$index")/keys/"
done
say "signed $image_name with key $(openssl pkey -pubin -in "$work/pki/signing.pem" -outform DER | sha256sum | cut -d' ' -f1)"
if [ -n "$unsigned_node" ]; then
    openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out "$work/nodes/$unsigned_node/keys/signing.pem" 2>/dev/null ||
        fail "making the other key failed"
    say "$unsigned_node trusts another key only: to it the image is unsigned (NODEOS_DEMO_UNSIGNED_NODE)"
fi

# 3. The Nodes the agents run on, with their pods and the budget.
made="$("$bin/nodeos-demo-agent" workloads --namespace "$namespace" --nodes "$nodes")" ||
    fail "creating the Nodes and pods failed"
say "$made"

# 4. The node agents, one process per node; each registers its NodeInstance.
say "starting $nodes node agents (nodeos-agent): node-01 ... node-$nodes, each at 1.0"
start_agents "$bin" "$work" "$namespace" "$nodes" "${agent_options[@]}" || fail "the node agents did not start"
if [ -n "$broken_node" ]; then
    touch "$work/nodes/$broken_node/broken"
    say "$broken_node's installer fails every time (NODEOS_DEMO_BROKEN_NODE)"
fi

# 5. Once all have registered, the NodeOS: update to 2.0, concurrent 3, with the image.
seeded="$("$bin/nodeos-demo-agent" seed --namespace "$namespace" --nodes "$nodes" --to "$target" --concurrent 3 \
    --image-url "$artefact_url/$image_name" --checksum "$checksum" --ca-file "$work/pki/ca.crt" \
    --client-cert-file "$work/pki/client.crt" --client-key-file "$work/pki/client.key")" ||
    fail "seeding the rollout failed"
while IFS= read -r line; do say "$line"; done <<<"$seeded"

# 6. The operator and the progress view, their lines interleaved with the agents' as they come.
say "starting nodeos-operator"
start_prefixer "$work/operator.lines" "[operator]" || fail "cannot make a FIFO in $work"
operator_prefixer=$prefixer_pid
"$bin/nodeos-operator" >"$work/operator.lines" 2>&1 &
operator_pid=$!
mkfifo "$work/view.lines" || fail "cannot make a FIFO in $work"
tee "$work/view.out" <"$work/view.lines" &
view_tee=$!
"$bin/nodeos-demo-agent" view --namespace "$namespace" --timeout "$rollout_timeout" >"$work/view.lines" 2>&1 &
view_pid=$!
if [ -n "$failing_node" ]; then
    "$bin/kubectl-nodeos" wait "$nodeos" -n "$namespace" --timeout "${rollout_timeout}s" >"$work/wait.out" 2>&1 &
    wait_pid=$!
fi
started=$SECONDS

# 7. Whichever ends first decides: the view when the rollout is done (or timed out), the operator
# only when something went wrong, `kubectl nodeos wait` when a node failed.
finished=""
wait -n -p finished "$view_pid" "$operator_pid" ${wait_pid:+"$wait_pid"}
status=$?
ended_by=operator
if [ "$finished" = "$view_pid" ]; then ended_by=view; fi
if [ -n "$wait_pid" ] && [ "$finished" = "$wait_pid" ]; then ended_by=wait; fi
elapsed=$((SECONDS - started))
stop_process "$view_pid"
stop_process "$wait_pid"
stop_process "$operator_pid"
view_pid=""
wait_pid=""
operator_pid=""
end_prefixer "$view_tee"
end_prefixer "$operator_prefixer"
view_tee=""
operator_prefixer=""
# The rollout as the kubectl plugin shows it, read from the still-running test cluster (kubectl
# runs this very binary for `kubectl nodeos ...`).
show_plugin_views() {
    say "kubectl nodeos status -n $namespace"
    "$bin/kubectl-nodeos" status -n "$namespace"
    say "kubectl nodeos nodes $nodeos -n $namespace"
    "$bin/kubectl-nodeos" nodes "$nodeos" -n "$namespace"
}
if [ "$ended_by" = view ] && [ "$status" -eq 0 ] && [ -x "$bin/kubectl-nodeos" ]; then
    say "kubectl nodeos wait $nodeos -n $namespace"
    "$bin/kubectl-nodeos" wait "$nodeos" -n "$namespace" --timeout 10s
    show_plugin_views
fi
if [ "$ended_by" = wait ]; then
    say "kubectl nodeos wait $nodeos -n $namespace --timeout ${rollout_timeout}s (started with the rollout) ended with exit status $status:"
    cat "$work/wait.out"
    show_plugin_views
fi
stop_agents
stop_process "$artefact_pid"
stop_process "$cluster_pid"
artefact_pid=""
cluster_pid=""

if [ "$ended_by" = wait ]; then
    say "the rollout stopped with a failed node after ${elapsed}s; stopped the operator, the node agents, the image server and the test cluster"
    exit "$status"
fi
[ "$ended_by" = view ] || fail "nodeos-operator ended early with exit status $status"
[ "$status" -eq 0 ] || fail "the rollout did not complete within ${rollout_timeout}s"
say "rollout took ${elapsed}s; stopped the operator, the node agents, the image server and the test cluster"
grep '^rollout complete:' "$work/view.out" | tail -n 1
