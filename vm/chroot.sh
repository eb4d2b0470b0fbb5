#!/bin/bash
# chroot.sh: a minimal trixie chroot with the default kernel of vm/kernels.sh (binary, modules
# and headers), gcc-14/g++-14 for the module, and the tools the guest tests use.
# A stamp holding the package list makes re-runs instant until the list changes;
# ZSV_REFRESH=1 runs apt again; ZSV_KVER pins a kernel.
. "$(dirname "$0")/lib.sh"
. "$REPO/vm/kernels.sh"
tools="gcc-14 g++-14 make e2fsprogs xfsprogs fio dmsetup lvm2 util-linux fdisk kmod busybox-static cpio xz-utils zstd"
wanted=${ZSV_KVER:-$(default_kernel)}
# the stamp: the tools and the kernel asked for (what the mirror gave for it is in .zsv-kver)
stamp="$tools kernel $wanted"
if [ -e "$ROOT/.zsv-kver" ] && [ "$(cat "$ROOT/.zsv-packages" 2>/dev/null)" = "$stamp" ] &&
	[ -z "${ZSV_REFRESH:-}" ]; then
	exit 0
fi
MIRROR=$(mirror)
if [ ! -e "$ROOT/.zsv-debootstrap-done" ]; then
	step "debootstrap $SUITE into $ROOT"
	rm -rf "$ROOT"
	debootstrap --variant=minbase --cache-dir="$CACHE/debs" "$SUITE" "$ROOT" "$MIRROR" </dev/null
	touch "$ROOT/.zsv-debootstrap-done"
fi
cat > "$ROOT/etc/apt/sources.list.d/debian.sources" <<SRC
Types: deb
URIs: $MIRROR
Suites: $SUITE $SUITE-updates $SUITE-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
rm -f "$ROOT/etc/apt/sources.list"
echo 'APT::Keep-Downloaded-Packages "true";' > "$ROOT/etc/apt/apt.conf.d/10zsv-keep-debs"
in_root apt-get update -q </dev/null
KVER=$(choose_kernel "$wanted")
step "kernel $KVER and tools"
# shellcheck disable=SC2086 # the lists are words
in_root apt-get install -y -q --no-install-recommends $tools </dev/null
# shellcheck disable=SC2046
in_root apt-get install -y -q --no-install-recommends -t "$SUITE-backports" $(kernel_packages "$KVER") </dev/null
echo "$KVER" >"$ROOT/.zsv-kver"
echo "$stamp" >"$ROOT/.zsv-packages"
