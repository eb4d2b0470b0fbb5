#!/bin/bash
# debug-kernel.sh: a debug build of the kernel of this run (ZSV_KVER, else the default of
# vm/kernels.sh) with the kernel's own checkers (KASAN, lockdep, atomic-sleep checks, kmemleak),
# built in the chroot from Debian's source of that kernel and Debian's own config for it, and
# installed there beside Debian's kernel as /lib/modules/<release>/ (vmlinuz, the modules, and
# build -> the build tree, which vm/module.sh builds zsvdriver.ko against), the kernel KVER-debug
# of vm/lib.sh. Only the modules the guest loads are built. Cached: rebuilt only when the
# source, Debian's config or the settings below change. Adds the kernel's build packages to the
# chroot. ZSV_JOBS sets make's jobs (default: all CPUs).
export ZSV_DEBUG_KERNEL=1
. "$(dirname "$0")/lib.sh"
# gcc and g++ by their plain names: the kernel is built with the default CC, and the module's
# C++ compiler is named after the kernel's C compiler
build_packages="gcc g++ make bc bison flex libelf-dev libssl-dev openssl dwarves python3 perl rsync cpio kmod xz-utils"
# the checkers, and what a lean debug build needs: no debug info (kallsyms names the frames),
# no Rust (the chroot has no rustc), a release of its own
checkers="KASAN KASAN_GENERIC KASAN_INLINE KASAN_VMALLOC PROVE_LOCKING DEBUG_ATOMIC_SLEEP DEBUG_KMEMLEAK"
config_edits=(-e DEBUG_INFO_NONE -d DEBUG_INFO_DWARF_TOOLCHAIN_DEFAULT -d DEBUG_INFO_DWARF4 -d DEBUG_INFO_DWARF5
	-d DEBUG_INFO_BTF -d RUST --set-str LOCALVERSION -zsv-debug -d LOCALVERSION_AUTO
	# kmemleak scans once, when the guest's run is over (a larger pool: early boot allocates much)
	-d DEBUG_KMEMLEAK_DEFAULT_OFF -d DEBUG_KMEMLEAK_AUTO_SCAN --set-val DEBUG_KMEMLEAK_MEM_POOL_SIZE 64000
	# room for the lock classes of a whole guest run, so lockdep does not switch itself off
	--set-val LOCKDEP_BITS 16 --set-val LOCKDEP_CHAINS_BITS 17)
for c in $checkers; do config_edits+=(-e "$c"); done

KVER=$(debian_kver)                  # Debian's kernel in the chroot: its config is the base
series=$(echo "$KVER" | cut -d. -f1,2)
# one build tree, of the kernel last asked for (the stamp below tells them apart)
K=$VM_DIR/debug-kernel               # /zsv/debug-kernel in the chroot
mkdir -p "$K"
base_config=$ROOT/lib/modules/$KVER/config # the split packages keep it with the modules
[ -e "$base_config" ] || base_config=$ROOT/boot/config-$KVER
in_chroot_path() { echo "/zsv/${1#"$VM_DIR"/}"; }

# The source of Debian's kernel: the same package version when the mirror still has it, else
# the series' newest (Debian keeps only the newest of a series), saying so.
kernel_package_version=$(in_root dpkg-query -W -f '${Version}' "linux-binary-$KVER" </dev/null 2>/dev/null ||
	in_root dpkg-query -W -f '${Version}' "linux-image-$KVER-unsigned" </dev/null)
source_package=linux-source-$series
if in_root apt-cache madison "$source_package" </dev/null | awk '{print $3}' | grep -qxF "$kernel_package_version"; then
	source_wanted="$source_package=$kernel_package_version"
else
	source_wanted=$source_package
	step "the mirror has no $source_package $kernel_package_version; building the newest $series source"
fi
if [ "$(cat "$ROOT/.zsv-debug-packages" 2>/dev/null)" != "$build_packages $source_wanted" ]; then
	step "kernel build packages and $source_wanted"
	# from backports where it has them, as the kernel's own packages (libelf follows its tools)
	# shellcheck disable=SC2086 # the list is words
	in_root apt-get install -y -q --no-install-recommends -t "$SUITE-backports" $build_packages "$source_wanted" </dev/null
	echo "$build_packages $source_wanted" >"$ROOT/.zsv-debug-packages"
fi
source_version=$(in_root dpkg-query -W -f '${Version}' "$source_package" </dev/null)

# The modules the guest loads, with their dependencies as Debian's kernel has them, in lsmod's
# form (names with underscores) for localmodconfig, which keeps only these of Debian's modules.
{
	echo "Module Size Used by"
	# shellcheck disable=SC2086 # the list is words
	in_root modprobe -S "$KVER" --show-depends -a $GUEST_MODULES </dev/null |
		awk '$1=="insmod" {n=$2; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n); print n, 0, 0}' |
		sort -u
} >"$K/lsmod.new"

stamp=$(printf '%s\n' "$source_version" "${config_edits[*]}" "$(sha256sum <"$base_config")" |
	cat - "$K/lsmod.new" | sha256sum | cut -d' ' -f1)
if kver >/dev/null 2>&1 && [ "$(cat "$K/stamp" 2>/dev/null)" = "$stamp" ] &&
	[ -e "$ROOT/lib/modules/$(kver)/vmlinuz" ]; then
	exit 0
fi
mv "$K/lsmod.new" "$K/lsmod"

if [ "$(cat "$K/src/.zsv-version" 2>/dev/null)" != "$source_version" ]; then
	step "unpacking $source_package $source_version"
	rm -rf "$K/src" "$K/obj"
	mkdir -p "$K/src"
	in_root tar -xf "/usr/src/$source_package.tar.xz" -C "$(in_chroot_path "$K/src")" --strip-components=1 </dev/null
	echo "$source_version" >"$K/src/.zsv-version"
fi
mkdir -p "$K/obj"
kmake() { in_root make -C "$(in_chroot_path "$K/src")" O="$(in_chroot_path "$K/obj")" "$@" </dev/null; }

step "config: Debian's $KVER config, the guest's modules only, with $checkers"
cp "$base_config" "$K/obj/.config"
kmake olddefconfig >/dev/null
kmake LSMOD="$(in_chroot_path "$K/lsmod")" localmodconfig >"$K/localmodconfig.log" 2>&1 ||
	{ tail -n 20 "$K/localmodconfig.log" >&2; exit 1; }
in_root "$(in_chroot_path "$K/src")/scripts/config" --file "$(in_chroot_path "$K/obj")/.config" "${config_edits[@]}" </dev/null
kmake olddefconfig >/dev/null
# olddefconfig drops what a dependency refuses: make sure every checker survived (the guest's
# modules are checked once installed)
missing=""
for c in $checkers; do grep -qx "CONFIG_$c=y" "$K/obj/.config" || missing="$missing $c"; done
[ -z "$missing" ] || { echo "vm: the debug config lost:$missing" >&2; exit 1; }

step "building (log: $K/build.log)"
start=$(date +%s)
if ! kmake -j"${ZSV_JOBS:-$(nproc)}" bzImage modules >"$K/build.log" 2>&1; then
	grep -E -B2 -A6 'error:|Error [0-9]' "$K/build.log" | head -n 60 >&2
	echo "vm: debug kernel build failed (full log: $K/build.log)" >&2
	exit 1
fi
release=$(cat "$K/obj/include/config/kernel.release")
step "built $release in $(($(date +%s) - start)) s"
rm -rf "$ROOT/lib/modules/$release"
kmake INSTALL_MOD_PATH=/ modules_install >"$K/install.log" 2>&1 || { tail -n 20 "$K/install.log" >&2; exit 1; }
for m in $(awk 'NR > 1 {print $1}' "$K/lsmod"); do
	in_root modinfo -k "$release" -F name "$m" </dev/null >/dev/null 2>&1 ||
		{ echo "vm: the debug kernel lacks the guest module $m" >&2; exit 1; }
done
cp "$K/obj/arch/x86/boot/bzImage" "$ROOT/lib/modules/$release/vmlinuz"
ln -sfn "$(in_chroot_path "$K/obj")" "$ROOT/lib/modules/$release/build"
record_kernel "$RUN_KERNEL" "$release"
echo "$stamp" >"$K/stamp"
