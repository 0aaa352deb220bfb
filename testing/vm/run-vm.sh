#!/bin/bash
# Runs the test machine in the foreground until qemu ends (SIGTERM ends it):
#   run-vm.sh --disk DISK --inputs INPUTS --work DIR --api-port PORT --artefact-port PORT
# DISK is the GPT disk (raw or qcow2, written in place), INPUTS the small disk that brings the
# agent, its hooks and credentials at boot. DIR gets this run's own copy of the firmware's variables
# (OVMF_VARS.fd, no Secure Boot), the serial console (console.log) and the QMP socket (qmp.sock)
# that power cuts go through. The network is qemu's user network with restrict=on: the guest reaches
# only 10.0.2.100:6443 (the host's 127.0.0.1:API-PORT, the API server) and 10.0.2.101:443 (the
# host's 127.0.0.1:ARTEFACT-PORT, the image server). KVM when /dev/kvm can be opened, else TCG.
set -euo pipefail

readonly firmware_dir=/usr/share/OVMF
disk="" inputs="" work="" api_port="" artefact_port=""
while [ $# -gt 0 ]; do
    case "$1" in
        --disk) disk="$2" ;;
        --inputs) inputs="$2" ;;
        --work) work="$2" ;;
        --api-port) api_port="$2" ;;
        --artefact-port) artefact_port="$2" ;;
        *) echo "run-vm: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
if [ -z "$disk" ] || [ -z "$inputs" ] || [ -z "$work" ] || [ -z "$api_port" ] || [ -z "$artefact_port" ]; then
    echo "usage: $0 --disk DISK --inputs INPUTS --work DIR --api-port PORT --artefact-port PORT" >&2
    exit 2
fi
for file in "$firmware_dir/OVMF_CODE_4M.fd" "$firmware_dir/OVMF_VARS_4M.fd"; do
    [ -f "$file" ] || { echo "run-vm: $file is missing (package ovmf)" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "run-vm: socat is missing" >&2; exit 1; }

mkdir -p "$work"
[ -f "$work/OVMF_VARS.fd" ] || cp "$firmware_dir/OVMF_VARS_4M.fd" "$work/OVMF_VARS.fd"
rm -f "$work/qmp.sock"

if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    accel=(-accel kvm -cpu host)
else
    accel=(-accel tcg)
fi
format=raw
if [ "$(head -c 4 "$disk" | od -An -tx1 | tr -d ' ')" = 514649fb ]; then format=qcow2; fi

# Each connection the guest opens to a guestfwd address runs its own socat to the host's loopback.
forward() { echo "guestfwd=tcp:$1-cmd:socat STDIO TCP4:127.0.0.1:$2"; }

exec qemu-system-x86_64 "${accel[@]}" -machine q35 -m 768 -smp 1 -nodefaults -no-user-config -display none \
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=$firmware_dir/OVMF_CODE_4M.fd" \
    -drive "if=pflash,format=raw,unit=1,file=$work/OVMF_VARS.fd" \
    -drive "if=none,id=disk,format=$format,file=$disk" -device virtio-blk-pci,drive=disk,bootindex=0 \
    -drive "if=none,id=inputs,format=raw,readonly=on,file=$inputs" -device virtio-blk-pci,drive=inputs \
    -netdev "user,id=net,restrict=on,$(forward 10.0.2.100:6443 "$api_port"),$(forward 10.0.2.101:443 "$artefact_port")" \
    -device virtio-net-pci,netdev=net,romfile= \
    -device virtio-rng-pci \
    -chardev "file,id=console,path=$work/console.log,append=on" -serial chardev:console \
    -qmp "unix:$work/qmp.sock,server=on,wait=off" \
    -rtc base=utc
