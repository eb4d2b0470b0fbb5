# lib.sh: settings and helpers shared by the guest harness scripts. Source me.
# Everything the harness makes lives in $ZSV_VM_DIR (default /var/tmp/zsvdriver), never in
# the repository: the .deb cache, the trixie chroot, build folders, the guest image, logs.
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VM_DIR=${ZSV_VM_DIR:-/var/tmp/zsvdriver}
CACHE=$VM_DIR/cache          # downloaded .debs, kept between runs
ROOT=$VM_DIR/trixie-root     # the chroot: kernel, headers, gcc-14, guest tools
# Build and output folders belong to one checkout (a CMake cache remembers its source tree),
# and ZSV_VM_TAG splits them further, so that several checkouts and runs sharing one $VM_DIR
# (and its chroot) can build and boot at the same time without clobbering each other.
TAG=-$(printf %s "$REPO" | sha256sum | cut -c1-8)${ZSV_VM_TAG:+-$ZSV_VM_TAG}
BUILD=$VM_DIR/build$TAG      # host-built guest binaries, and a module build per kernel
SUITE=trixie
# the static guest programs, as paths in the host build folder
GUEST_PROGRAMS="tools/zsvctl/zsvctl tests/vm/zsv_guest_checks tests/vm/zsv_snapshot_checks tests/vm/zsv_live_volume_checks"
# the kernel modules the guest loads (with their dependencies)
GUEST_MODULES="virtio_blk nvme ext4 xfs loop dm-snapshot dm-thin-pool dm-delay null_blk"
mkdir -p "$CACHE/debs" "$CACHE/apt-archives" "$BUILD"

# The Debian mirror is the one the host's apt already uses, so no host name is written here.
mirror() {
	if [ -n "${ZSV_MIRROR:-}" ]; then echo "$ZSV_MIRROR"; return; fi
	local m=""
	[ -r /etc/apt/sources.list.d/debian.sources ] &&
		m=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources | grep -v security | head -n1)
	[ -n "$m" ] || m=$(awk '$1=="deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
	[ -n "$m" ] || { echo "no Debian mirror in the host's apt sources; set ZSV_MIRROR" >&2; return 1; }
	echo "$m"
}

# Run a command in the chroot inside a private mount namespace, so its mounts vanish on exit.
# $VM_DIR is visible there as /zsv.
in_root() {
	unshare --mount --propagation private -- sh -c '
		vm=$1 r=$2; shift 2
		mount -t proc proc "$r/proc"
		mount --rbind /dev "$r/dev"
		mount --bind "$vm/cache/apt-archives" "$r/var/cache/apt/archives"
		mkdir -p "$r/zsv" && mount --bind "$vm" "$r/zsv"
		exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
			LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
	' sh "$VM_DIR" "$ROOT" "$@"
}

. "$REPO/vm/kernels.sh"
# The kernel of this run: ZSV_KVER, else the default of vm/kernels.sh. Several kernels share
# the chroot, and each kernel asked for has its own module build and output folders.
WANTED_KVER=${ZSV_KVER:-$(default_kernel)}
# ZSV_DEBUG_KERNEL=1 (test.sh and soak.sh --debug-kernel): the guest boots that kernel rebuilt
# with the kernel's own checkers by vm/debug-kernel.sh, a kernel of its own (KVER-debug) here.
DEBUG_KERNEL=${ZSV_DEBUG_KERNEL:+1}
RUN_KERNEL=$WANTED_KVER${DEBUG_KERNEL:+-debug}
module_build() { echo "$BUILD/module-$1"; } # KERNEL: the folder of its module build
MODULE_BUILD=$(module_build "$RUN_KERNEL")
OUT=$VM_DIR/out$TAG-$RUN_KERNEL # vmlinuz, initramfs, disk images, console logs
mkdir -p "$OUT"
# the debug kernel's checkers slow the guest down: more time and memory for a run
GUEST_SLOWDOWN=$((DEBUG_KERNEL ? 4 : 1))
GUEST_MEMORY_MB=$((DEBUG_KERNEL ? 2048 : 1024))
# installed_kver KERNEL: the version installed in the chroot for KERNEL asked for (vm/chroot.sh
# records Debian's kernels, vm/debug-kernel.sh its builds)
installed_kver() {
	local v
	v=$(awk -v k="$1" '$1 == k {print $2}' "$ROOT/.zsv-kernels" 2>/dev/null || true)
	[ -n "$v" ] || { echo "vm: kernel $1 is not in the chroot yet (vm/chroot.sh or vm/debug-kernel.sh installs it)" >&2; return 1; }
	echo "$v"
}
# record_kernel KERNEL VERSION: VERSION is installed for KERNEL
record_kernel() {
	{
		awk -v k="$1" '$1 != k' "$ROOT/.zsv-kernels" 2>/dev/null || true
		echo "$1 $2"
	} >"$ROOT/.zsv-kernels.new"
	mv "$ROOT/.zsv-kernels.new" "$ROOT/.zsv-kernels"
}
debian_kver() { installed_kver "$WANTED_KVER"; } # the Debian kernel asked for
kver() { installed_kver "$RUN_KERNEL"; }        # the kernel the guest boots
step() { echo "vm: $*" >&2; }
# qemu_accel: QEMU's accelerator options for ZSV_ACCEL=auto|kvm|tcg (auto: KVM only when
# /dev/kvm is a real hypervisor; PVM, a software one, cannot boot a stock kernel).
qemu_accel() {
	local accel=${ZSV_ACCEL:-auto}
	if [ "$accel" = auto ]; then
		accel=tcg
		[ -w /dev/kvm ] && [ ! -d /sys/module/kvm_pvm ] && accel=kvm
	fi
	if [ "$accel" = kvm ]; then echo "-enable-kvm -cpu host"; else echo "-accel tcg -cpu max"; fi
}
# guest_clock: kernel options for the guest's clock. Under TCG the TSC drifts on a loaded
# host: the clocksource watchdog then marks it unstable minutes into a run, and the kernel's
# live patching of sched_clock for that can crash the emulated CPUs. Distrusting the TSC
# from boot leaves nothing to patch later.
guest_clock() {
	case $(qemu_accel) in *kvm*) ;; *) echo "tsc=unstable" ;; esac
}
# debug_kernel_options: the debug kernel's options: every KASAN report, not only the first; and
# 4-level paging, as with the 5-level paging of QEMU's -cpu max KASAN reports every access to
# the direct map as wild, from the first interrupt on.
debug_kernel_options() {
	[ -z "$DEBUG_KERNEL" ] || echo "kasan_multi_shot no5lvl "
}
