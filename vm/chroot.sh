#!/bin/bash
# chroot.sh: a minimal trixie chroot with gcc-14/g++-14 for the module, the tools the guest
# tests use, and the kernel of this run (binary, modules and headers; ZSV_KVER pins one, else
# the default of vm/kernels.sh). Kernels asked for on later runs join the ones there, so the
# supported kernels coexist. Stamps of the tool list and of each kernel asked for make re-runs
# instant; ZSV_REFRESH=1 runs apt again.
. "$(dirname "$0")/lib.sh"
# restic and borgbackup: the README's file-level backup recipes run in the guest
tools="gcc-14 g++-14 make e2fsprogs xfsprogs fio dmsetup lvm2 util-linux fdisk kmod busybox-static cpio xz-utils zstd restic borgbackup"
# .zsv-tools: the tool list installed; .zsv-kernels: per kernel asked for, the version installed
tools_done() { [ "$(cat "$ROOT/.zsv-tools" 2>/dev/null)" = "$tools" ] && [ -z "${ZSV_REFRESH:-}" ]; }
if tools_done && debian_kver >/dev/null 2>&1; then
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
if ! tools_done; then
	step "tools"
	# shellcheck disable=SC2086 # the list is words
	in_root apt-get install -y -q --no-install-recommends $tools </dev/null
	echo "$tools" >"$ROOT/.zsv-tools"
fi
KVER=$(choose_kernel "$WANTED_KVER")
step "kernel $KVER"
# shellcheck disable=SC2046 # the package list is words
in_root apt-get install -y -q --no-install-recommends -t "$SUITE-backports" $(kernel_packages "$KVER") </dev/null
record_kernel "$WANTED_KVER" "$KVER"
