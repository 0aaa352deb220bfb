#!/bin/sh
# Prints the project's version: the number in the file VERSION at the repository root, as it
# stands when HEAD is the clean commit tagged vX.Y.Z; between releases the number followed by
# "-dev+g" and the abbreviated commit (".dirty" with uncommitted changes), so two builds that
# differ are never shown as the same version. Without git (a source archive, an image build
# context) it prints "X.Y.Z-dev+unknown". NODEOS_VERSION, when set, is printed as it stands.
set -eu
repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${NODEOS_VERSION:-}" ]; then
    echo "$NODEOS_VERSION"
    exit 0
fi
number="$(tr -d ' \n' <"$repo/VERSION")"
if ! commit="$(git -C "$repo" rev-parse --short=7 HEAD 2>/dev/null)"; then
    echo "$number-dev+unknown"
    exit 0
fi
dirty=""
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    dirty=".dirty"
fi
if [ -z "$dirty" ] && [ "$(git -C "$repo" tag --points-at HEAD 2>/dev/null | grep -Fx "v$number")" = "v$number" ]; then
    echo "$number"
else
    echo "$number-dev+g$commit$dirty"
fi
