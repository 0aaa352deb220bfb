#!/bin/bash
# Builds what the test machine boots, from Debian's packages, without mounts or loop devices:
#   root-1.0.img, root-2.0.img, root-2.1.img  ext4 images of one root partition (2.1's init exits)
#   root-V.img.zst                             the same, compressed, as a NodeOS downloads them
#   esp.img                                    FAT: a standalone GRUB (EFI) and a 1024-byte grubenv
#   disk.img                                   GPT: esp, root-a (1.0), root-b (1.0), nodeos-state
# Everything is kept in a cache folder outside the clone, keyed by a hash of what made it (this
# script, the guest's files, the suite and the package list), so a second run only prints it.
# Usage: testing/vm/build-images.sh            prints the folder holding the images
# NODEOS_VM_CACHE picks the cache (default ${XDG_CACHE_HOME:-~/.cache}/nodeos-vm).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly suite=bookworm
# What the hooks and the stand-in kubelet need beside systemd: the GRUB environment tools, zstd,
# curl; busybox-static only lends its binary to the initramfs.
readonly packages=systemd-sysv,udev,kmod,linux-image-amd64,grub2-common,zstd,curl,ca-certificates,busybox-static
readonly root_size_mib=300
readonly esp_size_mib=32
readonly state_size_mib=256
cache="${NODEOS_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nodeos-vm}"

say() { echo "[vm-images] $*" >&2; }
fail() {
    say "$*"
    exit 1
}

key_of() { sha256sum | cut -c1-16; }
base_key="$(printf '%s\n' "$suite" "$packages" | key_of)"
images_key="$( (printf '%s\n' "$base_key" "$root_size_mib $esp_size_mib $state_size_mib"
    cd "$here" && find build-images.sh newc.py guest -type f -print0 | sort -z | xargs -0 sha256sum) | key_of)"
base="$cache/base-$base_key.tar"
out="$cache/images-$images_key"
mkdir -p "$cache"
# One build at a time: a second run waits and then finds the images made.
exec 9>"$cache/lock"
flock 9
if [ -f "$out/done" ]; then
    echo "$out"
    exit 0
fi
for tool in debootstrap mke2fs mkfs.vfat mmd mcopy sfdisk grub-mkstandalone zstd python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing (see testing/vm/README.md for the packages)"
done
[ "$(id -u)" = 0 ] || fail "debootstrap and chroot need root"

scratch="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
started=$SECONDS

# The Debian mirror that apt on this machine uses for the suite itself.
debian_mirror() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
        awk -v suite="$suite" '$2 == suite { print $1; exit }'
}

make_base() {
    local mirror root="$scratch/bootstrap"
    mirror="$(debian_mirror)"
    [ -n "$mirror" ] || fail "no apt source for Debian $suite on this machine"
    say "debootstrap $suite from $mirror (a few minutes, once)"
    debootstrap --variant=minbase --include="$packages" "$suite" "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1 ||
        { cat "$scratch/debootstrap.log" >&2; fail "debootstrap failed"; }
    tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$root"
}

[ -f "$base" ] || make_base

root="$scratch/root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
kernel_version="$(basename "$(ls -d "$root"/lib/modules/*)")"

# module_closure MODULE...: the module files to load, dependencies first, each once.
module_closure() {
    local module
    for module in "$@"; do
        chroot "$root" modprobe -S "$kernel_version" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
    done | awk '!seen[$0]++'
}

# The kernel keeps only the modules a virtio machine with ext4 and a FAT ESP uses.
trim_modules() {
    local keep="$scratch/modules.keep"
    module_closure crc32c_generic virtio_pci virtio_blk virtio_net virtio_rng ext4 vfat nls_cp437 nls_ascii autofs4 \
        nls_utf8 qemu_fw_cfg efivarfs >"$keep"
    find "$root/lib/modules/$kernel_version/kernel" -name '*.ko' | sed "s|^$root||" | grep -vxFf "$keep" |
        sed "s|^|$root|" | xargs rm -f
    find "$root/lib/modules/$kernel_version/kernel" -type d -empty -delete
    chroot "$root" depmod "$kernel_version"
}

# A busybox initramfs that loads the disk's modules and mounts the slot by its GPT name.
make_initramfs() {
    local tree="$scratch/initramfs" module
    mkdir -p "$tree"/{bin,sbin,dev,proc,sys,modules}
    cp "$root/bin/busybox" "$tree/bin/busybox"
    cp "$here/guest/init" "$tree/init"
    module_closure crc32c_generic virtio_pci virtio_blk ext4 | while read -r module; do
        cp "$root$module" "$tree/modules/"
        basename "$module" >>"$tree/modules/order"
    done
    python3 "$here/newc.py" "$root/boot/initrd.img" "$tree"
}

# What every version shares: fewer files, the guest's units, fast boot, the mount points.
prepare_root() {
    rm -rf "$root"/usr/share/{doc,man,info,locale}/* "$root"/var/cache/apt/* "$root"/var/lib/apt/lists/* \
        "$root"/boot/initrd.img-* "$root"/boot/System.map-*
    trim_modules
    mv "$root/boot/vmlinuz-$kernel_version" "$root/boot/vmlinuz"
    make_initramfs
    install -m 0644 "$here/guest/fstab" "$root/etc/fstab"
    install -m 0644 "$here/guest/10-nic.network" "$root/etc/systemd/network/10-nic.network"
    install -m 0644 "$here/guest/kubelet.service" "$here/guest/nodeos-agent.service" "$root/etc/systemd/system/"
    install -m 0755 "$here/guest/nodeos-kubelet" "$root/usr/local/sbin/nodeos-kubelet"
    mkdir -p "$root/boot/grub" "$root/var/lib/nodeos-agent" "$root/run/nodeos/inputs" "$root/etc/nodeos"
    # The hooks come in at boot with the agent, byte for byte as shipped.
    ln -sfn /run/nodeos/inputs/hooks "$root/etc/nodeos/hooks"
    echo nodeos-vm >"$root/etc/hostname"
    # A process that dies of a signal is named on the console, with where it stood.
    echo "kernel.printk = 7 4 1 7" >"$root/etc/sysctl.d/50-console.conf"
    # One fixed machine ID: an empty one would make every boot a first boot.
    printf '%s\n' 6e6f64656f73766d0000000000000001 >"$root/etc/machine-id"
    chroot "$root" passwd -dq root
    chroot "$root" systemctl -q enable systemd-networkd.service kubelet.service nodeos-agent.service
    chroot "$root" systemctl -q mask apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
        fstrim.timer systemd-firstboot.service systemd-networkd-wait-online.service getty@tty1.service \
        systemd-pstore.service sys-kernel-debug.mount sys-kernel-tracing.mount dev-hugepages.mount \
        dev-mqueue.mount sys-fs-fuse-connections.mount sys-kernel-config.mount e2scrub_reap.service \
        systemd-update-utmp.service systemd-update-utmp-runlevel.service getty-static.service \
        proc-sys-fs-binfmt_misc.automount systemd-binfmt.service 2>/dev/null
}

# root_image VERSION: the root file system of that version as one ext4 image and its .zst.
root_image() {
    local version="$1"
    rm -f "$root/etc/os-release"
    cat >"$root/etc/os-release" <<RELEASE
PRETTY_NAME="NodeOS test guest $version (Debian GNU/Linux 12)"
NAME="NodeOS test guest"
ID=nodeos-test-guest
ID_LIKE=debian
VERSION="$version"
VERSION_ID="$version"
RELEASE
    mke2fs -q -t ext4 -b 4096 -L nodeos-root -E root_owner=0:0 -d "$root" "$scratch/root-$version.img" "${root_size_mib}M" >/dev/null 2>&1
    zstd -q -T2 "$scratch/root-$version.img" -o "$scratch/root-$version.img.zst"
}

# The ESP: the standalone GRUB as the removable-media loader and the environment block.
make_esp() {
    local grubenv="$scratch/grubenv"
    grub-mkstandalone -O x86_64-efi -o "$scratch/BOOTX64.EFI" \
        --modules="part_gpt fat ext2 search search_fs_uuid regexp loadenv linux normal echo test" \
        --locales= --fonts= --themes= "boot/grub/grub.cfg=$here/guest/grub.cfg"
    grub-editenv "$grubenv" create
    grub-editenv "$grubenv" set saved_entry=root-a
    [ "$(stat -c %s "$grubenv")" = 1024 ] || fail "grubenv is not 1024 bytes"
    mkfs.vfat -C -i 4E4F4445 -n ESP "$scratch/esp.img" $((esp_size_mib * 1024)) >/dev/null
    mmd -i "$scratch/esp.img" ::/EFI ::/EFI/BOOT
    mcopy -i "$scratch/esp.img" "$scratch/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI
    mcopy -i "$scratch/esp.img" "$grubenv" ::/grubenv
}

# The GPT disk: esp, root-a and root-b (both 1.0 at first), nodeos-state; partitions placed by dd.
make_disk() {
    local disk="$scratch/disk.img" mib=2048 start=2048 size name image
    mkdir -p "$scratch/state" && chmod 0700 "$scratch/state"
    mke2fs -q -t ext4 -b 4096 -L nodeos-state -E root_owner=0:0 -d "$scratch/state" "$scratch/state.img" "${state_size_mib}M" >/dev/null 2>&1
    truncate -s $(((1 + esp_size_mib + 2 * root_size_mib + state_size_mib + 1) * 1024 * 1024)) "$disk"
    {
        echo "label: gpt"
        for entry in "esp $esp_size_mib C12A7328-F81F-11D2-BA4B-00A0C93EC93B" \
            "root-a $root_size_mib 0FC63DAF-8483-4772-8E79-3D69D8477DE4" \
            "root-b $root_size_mib 0FC63DAF-8483-4772-8E79-3D69D8477DE4" \
            "nodeos-state $state_size_mib 0FC63DAF-8483-4772-8E79-3D69D8477DE4"; do
            read -r name size type <<<"$entry"
            echo "start=$start, size=$((size * mib)), type=$type, name=\"$name\""
            start=$((start + size * mib))
        done
    } | sfdisk -q "$disk" >/dev/null
    start=1
    for entry in "esp.img $esp_size_mib" "root-1.0.img $root_size_mib" "root-1.0.img $root_size_mib" \
        "state.img $state_size_mib"; do
        read -r image size <<<"$entry"
        dd if="$scratch/$image" of="$disk" bs=1M seek="$start" conv=notrunc,sparse status=none
        start=$((start + size))
    done
}

say "building the root images, the ESP and the disk in $out"
prepare_root
root_image 1.0
root_image 2.0
# 2.1 is broken: its init exits at once, so the kernel panics and reboots.
rm -f "$root/sbin/init"
printf '#!/bin/sh\necho "init of 2.1: exiting"\nexit 1\n' >"$root/sbin/init"
chmod 0755 "$root/sbin/init"
root_image 2.1
rm -rf "$root"
make_esp
make_disk
mkdir -p "$out"
mv "$scratch"/root-*.img "$scratch"/root-*.img.zst "$scratch/esp.img" "$scratch/disk.img" "$out/"
touch "$out/done"
# Images of an older guest or package list are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 \( -name 'images-*' -o -name 'base-*.tar' \) ! -path "$out" ! -path "$base" \
    -exec rm -rf {} +
say "built in $((SECONDS - started))s: $(cd "$out" && du -h --apparent-size root-2.0.img.zst | cut -f1) per image download"
echo "$out"
