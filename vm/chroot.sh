#!/bin/bash
# chroot.sh: a minimal trixie chroot with Debian's newest 7.x kernel from trixie-backports
# (binary, modules and headers, not the linux-image meta package, which would pull in an
# initramfs generator), gcc-14/g++-14 for the module, and the tools the guest tests use.
# A stamp holding the package list makes re-runs instant until the list changes;
# ZSV_REFRESH=1 runs apt again; ZSV_KVER pins a kernel.
. "$(dirname "$0")/lib.sh"
tools="gcc-14 g++-14 make e2fsprogs xfsprogs fio dmsetup lvm2 util-linux fdisk kmod busybox-static cpio xz-utils zstd"
if [ -e "$ROOT/.zsv-kver" ] && [ "$(cat "$ROOT/.zsv-packages" 2>/dev/null)" = "$tools" ] &&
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
KVER=${ZSV_KVER:-$(in_root apt-cache search --names-only '^linux-headers-7\.[0-9.]+\+deb13-amd64$' </dev/null |
	awk '{print $1}' | sed 's/^linux-headers-//' | sort -V | tail -n1)}
[ -n "$KVER" ] || { echo "no 7.x kernel in $SUITE-backports" >&2; exit 1; }
step "kernel $KVER and tools"
in_root apt-get install -y -q --no-install-recommends $tools </dev/null
in_root apt-get install -y -q --no-install-recommends -t "$SUITE-backports" \
	"linux-binary-$KVER" "linux-modules-$KVER" "linux-headers-$KVER" </dev/null
echo "$KVER" >"$ROOT/.zsv-kver"
echo "$tools" >"$ROOT/.zsv-packages"
