#!/bin/bash
# Prints the release notes of VERSION in Markdown: the commits since the last release tag (vX.Y.Z,
# other than vVERSION itself) up to HEAD, one line each, grouped by the part of the tree each
# commit changed most, and how to upgrade to VERSION. Without an earlier tag, since the first
# commit. Reads git only.
# Usage: scripts/release-notes.sh VERSION REGISTRY
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 VERSION REGISTRY" >&2
    exit 2
fi
version="$1"
registry="$2"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
git() { command git -C "$repo" "$@"; }

previous="$(git tag --merged HEAD --list 'v[0-9]*.[0-9]*.[0-9]*' | grep -Ex 'v[0-9]+\.[0-9]+\.[0-9]+' |
            grep -vFx "v$version" | sort -V | tail -n 1 || true)"
range="HEAD"
if [ -n "$previous" ]; then range="$previous..HEAD"; fi
count="$(git rev-list --no-merges --count "$range")"

echo "# nodeos-operator $version"
echo
if [ -n "$previous" ]; then
    echo "Changes since ${previous#v} ($count commits)."
else
    echo "The first release: everything since the project began ($count commits)."
fi

# Each commit goes under the area that holds most of the files it changed; on a tie the area
# named first wins. Tests beside a library count as tests.
git log --no-merges --reverse --format='@@%x09%h%x09%s' --name-only "$range" | awk -F'\t' '
    function area(path) {
        if (path ~ /(^|\/)tests?\// || path ~ /^(testing|bench|fuzz|image|demo)\//) return 7
        if (path ~ /^manager\//) return 1
        if (path ~ /^agent\//) return 10
        if (path ~ /^cluster\//) return 2
        if (path ~ /^(resources|json|logging)\//) return 3
        if (path ~ /^tools\/kubectl-nodeos\//) return 4
        if (path ~ /^tools\/validate\//) return 5
        if (path ~ /^deploy\//) return 6
        if (path ~ /^docs\// || path ~ /\.md$/) return 8
        return 9
    }
    function flush(    best, i) {
        if (subject == "") return
        best = 9
        for (i = 1; i <= 10; i++) if (count[i] > count[best] || (count[i] == count[best] && i < best)) best = i
        lines[best] = lines[best] "- " subject " (" hash ")\n"
        split("", count); subject = ""
    }
    BEGIN {
        split("The operator|The cluster client and TLS|Resources, JSON reading and logging|kubectl nodeos|nodeos-validate|Deployment manifests|Tests, benchmarks, fuzzing and the demo|Documentation|Build, image and release|The node agent", names, "|")
        # The agent is shown right after the operator; its number is the last so that a tie
        # between it and an older area keeps going where it went before the agent existed.
        split("1 10 2 3 4 5 6 7 8 9", shown, " ")
    }
    $1 == "@@" { flush(); hash = $2; subject = $3; next }
    NF > 0 { count[area($0)]++ }
    END {
        flush()
        for (k = 1; k <= 10; k++) { i = shown[k]; if (lines[i] != "") printf "\n## %s\n\n%s", names[i], lines[i] }
    }'

crds_changed=""
if [ -n "$previous" ] && ! git diff --quiet "$previous" HEAD -- deploy/crds deploy/rbac; then
    crds_changed=yes
fi

cat <<EOF

## Upgrading to $version

EOF
if [ -z "$previous" ]; then
    echo "This is the first release: there is nothing to upgrade from. To install it, follow the same steps."
    echo
fi
cat <<EOF
1. Download the release's files into one folder and check them: \`sha256sum -c SHA256SUMS\`.
2. Put both images into your registry under the name \`install.yaml\` uses,
   \`$registry/nodeos-operator:$version\`:
   \`skopeo copy --all oci-archive:nodeos-operator-$version.oci.tar docker://$registry/nodeos-operator:$version\`
   (or, for the machine's own platform only, \`podman load -i nodeos-operator-$version.oci.tar\`
   and \`podman push $registry/nodeos-operator:$version\`).
3. \`kubectl apply -f install.yaml\`: it updates the resource definitions and the operator's rights
   and replaces the operator's Deployment image, which restarts the operator. A rollout in progress
   goes on: every run of the operator reads where it stands from the NodeOS and NodeInstance objects.
4. Replace the plugin: \`kubectl krew upgrade nodeos\`, or unpack
   \`kubectl-nodeos_${version}_linux_ARCH.tar.gz\` over the old \`kubectl-nodeos\`;
   \`kubectl nodeos version\` then shows $version for both the plugin and the operator.
5. The node agents: copy \`nodeos-agent-$version.oci.tar\` to \`$registry/nodeos-agent:$version\` the same
   way, then \`kubectl apply -f agent.yaml\` for the group nodeos-nodes, and \`kubectl apply -k\` each
   other group's folder (agent.yaml and agent-group.yaml beside a kustomization naming the group). The
   DaemonSet replaces one agent at a time; a node in work resumes at the step its state folder holds.
EOF
if [ -n "$crds_changed" ]; then
    echo
    echo "The resource definitions or the operator's rights changed since ${previous#v}: if you install"
    echo "the operator by other means than install.yaml, apply \`crds.yaml\` and the new rights first."
fi
