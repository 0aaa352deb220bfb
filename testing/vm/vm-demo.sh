#!/bin/bash
# make vm-demo: builds the machine's images when they are missing and rolls the test machine from
# 1.0 to 2.0 through the operator, a NodeOS and the image server, showing the guest's console (with
# the agent's lines) and the operator's as one stream. Ends with "node vm-1 runs 2.0, booted from
# root-b". NODEOS_VM_KEEP=DIR leaves the disk, the firmware variables and the console log in DIR.
# Usage: testing/vm/vm-demo.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
exec python3 "$(dirname "${BASH_SOURCE[0]}")/scenarios.py" "$1" --demo
