# shellcheck shell=bash
# Sourced by the scripts that run real node agents on this machine: the demo, and the image and
# arm64 rollout tests. Each node is a folder WORK_DIR/nodes/NODE holding its version file
# (os-release, VERSION_ID=1.0 at first), the agent's state folder, the agent's pid and the FIFO
# its lines go through; the hooks, shared by all nodes, are in WORK_DIR/hooks. The installer
# writes the new version into the node's version file; the reboot hook ends the agent, as a
# reboot would. Each agent runs under a small supervisor that plays the machine and its kubelet:
# when the agent has ended for a reboot it boots the node (a new boot ID on its Node, when the
# agents drain) and starts the agent again, which then finds "staged", reads the new version and
# reports the node done.
#
# start_agents BIN_DIR WORK_DIR NAMESPACE COUNT [AGENT_OPTION...]
#   starts the agents of node-01 ... node-COUNT (the environment's KUBECONFIG is theirs; a node
#   whose folder the caller gave a keys folder beforehand gets --image-key with it) and adds
#   their supervisors to agent_pids. Every line of a node's agent and supervisor goes to standard
#   output prefixed "[node-NN] ". With --no-drain among the options, no Node is booted (there
#   need be none); else BIN_DIR/nodeos-demo-agent writes the boot.
# stop_agents
#   ends every supervisor and agent started, lets their last lines through, and forgets them.
# Needs stop_process and start_prefixer (scripts/start-testcluster.sh).

agent_pids=()
agent_dirs=()
agent_prefixers=()

# The agent's log line without its UTC time stamp and target: the demo's stream is read as it comes.
readonly agent_line_filter='s/^[0-9T:.-]*Z +([A-Z]+) +[a-z_:]+: /\1 /; s/^INFO //'

write_agent_hooks() {
    local hooks="$1/hooks"
    mkdir -p "$hooks"
    cat >"$hooks/install" <<'EOF'
#!/bin/sh
# Installs by writing the new version where the node reads it; a second run does the same. A node
# whose folder holds the file "broken" cannot take the image (the demo's failed node).
set -eu
if [ -e "$NODE_DIR/broken" ]; then
    echo "cannot install $NODEOS_VERSION: the image does not fit this node's partition layout" >&2
    exit 1
fi
if [ -n "${NODEOS_IMAGE:-}" ]; then
    echo "installing $NODEOS_VERSION from a $(wc -c <"$NODEOS_IMAGE")-byte image"
else
    echo "installing $NODEOS_VERSION (no image)"
fi
printf 'VERSION_ID=%s\n' "$NODEOS_VERSION" >"$NODE_DIR/os-release.new"
mv "$NODE_DIR/os-release.new" "$NODE_DIR/os-release"
EOF
    cat >"$hooks/reboot" <<'EOF'
#!/bin/sh
# A reboot gives the node a new boot ID and ends the agent where it stands; the machine coming back
# (the supervisor) starts it again.
echo "rebooting into $NODEOS_VERSION"
cat /proc/sys/kernel/random/uuid >"$NODE_DIR/boot_id.new" && mv "$NODE_DIR/boot_id.new" "$NODE_DIR/boot_id"
touch "$NODE_DIR/rebooting"
kill -TERM "$PPID"
EOF
    chmod 0755 "$hooks/install" "$hooks/reboot"
}

# supervise_agent BIN_DIR NODE NODE_DIR BOOT AGENT_ARGUMENT... runs in a subshell of its own.
supervise_agent() {
    local bin="$1" node="$2" dir="$3" boot="$4"
    shift 4
    local pid="" status
    # $pid is the agent, or the pause before starting it again. Ctrl-C is for the script that
    # started the supervisor, which ends it with SIGTERM: a subshell would otherwise die of it at
    # once and leave its agent behind.
    trap '[ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$dir/agent.pid"; exit 0' TERM
    trap '' INT
    while true; do
        NODE_DIR="$dir" NO_COLOR=1 "$bin/nodeos-agent" "$@" &
        pid=$!
        echo "$pid" >"$dir/agent.pid"
        wait "$pid"
        status=$?
        pid=""
        if [ -e "$dir/rebooting" ]; then
            rm -f "$dir/rebooting"
            if [ "$boot" = true ] && ! "$bin/nodeos-demo-agent" boot --node "$node"; then
                echo "the node came back, but its boot could not be written to its Node"
            fi
            echo "rebooted: the kubelet starts nodeos-agent again"
        else
            # As a kubelet restarts a container that ended, after a pause.
            echo "nodeos-agent ended with status $status: starting it again in 2 s"
            sleep 2 &
            pid=$!
            wait "$pid"
            pid=""
        fi
    done
}

start_agents() {
    local bin="$1" work="$2" node_group="$3" count="$4"
    shift 4
    local boot=true option index node dir
    for option in "$@"; do
        if [ "$option" = --no-drain ]; then boot=false; fi
    done
    write_agent_hooks "$work"
    for index in $(seq "$count"); do
        node="$(printf 'node-%02d' "$index")"
        dir="$work/nodes/$node"
        mkdir -p "$dir"
        echo 'VERSION_ID=1.0' >"$dir/os-release"
        cat /proc/sys/kernel/random/uuid >"$dir/boot_id"
        start_prefixer "$dir/lines" "[$node]" "$agent_line_filter" || return 1
        agent_prefixers+=("$prefixer_pid")
        local keys=()
        if [ -d "$dir/keys" ]; then keys=(--image-key "$dir/keys"); fi
        supervise_agent "$bin" "$node" "$dir" "$boot" --node "$node" --namespace "$node_group" \
            --state-dir "$dir/state" --version-file "$dir/os-release" --boot-id-file "$dir/boot_id" \
            --installer "$work/hooks/install" --reboot "$work/hooks/reboot" "${keys[@]}" "$@" >"$dir/lines" 2>&1 &
        agent_pids+=("$!")
        agent_dirs+=("$dir")
    done
}

stop_agents() {
    local pid dir
    for pid in "${agent_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${agent_pids[@]}"; do stop_process "$pid"; done
    # A supervisor that had to be killed leaves its agent behind.
    for dir in "${agent_dirs[@]}"; do
        [ -f "$dir/agent.pid" ] && stop_process "$(cat "$dir/agent.pid")"
        rm -f "$dir/agent.pid"
    done
    for pid in "${agent_prefixers[@]}"; do end_prefixer "$pid"; done
    agent_pids=()
    agent_dirs=()
    agent_prefixers=()
}
