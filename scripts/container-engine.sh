# Sourced by the image scripts: chooses the container engine and, where the engine's defaults do
# not work on this machine, the sandbox settings of scripts/sandbox/containers.conf.
#   NODEOS_CONTAINER_ENGINE   podman or docker; else podman when installed, else docker.
# After `choose_container_engine`, $engine names the engine.

choose_container_engine() {
    engine="${NODEOS_CONTAINER_ENGINE:-}"
    if [ -z "$engine" ]; then
        if command -v podman >/dev/null 2>&1; then
            engine=podman
        elif command -v docker >/dev/null 2>&1; then
            engine=docker
        else
            echo "no container engine: install podman or docker" >&2
            return 1
        fi
    fi
}

# Tries a throw-away container from IMAGE as the engine is; when that fails under podman, tries
# again with the sandbox settings and keeps them (exported, so child processes use them too).
# Build steps run in containers like any other, so this is checked before a build.
settle_engine_settings() {
    local image="$1" sandbox_conf
    if "$engine" run --rm "$image" true >/dev/null 2>&1; then
        return 0
    fi
    if [ "$engine" != podman ]; then
        echo "$engine cannot run a container from $image:" >&2
        "$engine" run --rm "$image" true >&2
        return 1
    fi
    sandbox_conf="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sandbox/containers.conf"
    if CONTAINERS_CONF="$sandbox_conf" podman run --rm "$image" true >/dev/null 2>&1; then
        # `podman build` reads the same file: its steps get the runtime, the limits and the
        # host network from it too.
        export CONTAINERS_CONF="$sandbox_conf"
        return 0
    fi
    echo "podman cannot run a container from $image, neither as it is nor with $sandbox_conf:" >&2
    CONTAINERS_CONF="$sandbox_conf" podman run --rm "$image" true >&2
    return 1
}
