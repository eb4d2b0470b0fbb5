# kernels.sh: the kernels zsvdriver supports and how the harness picks one from the mirror.
# lib.sh sources me; the functions ask the chroot's apt, so run them after its update.
#
# Newest first; the first is the default of the demo and of the tests: the newest complete 7.x,
# the 7.x before it, and Debian 13's own long-term 6.12. A version that has left the mirror
# (Debian keeps only the newest of a series) falls back to the newest complete version of the
# same series, and the harness says so. ZSV_KVER pins any version.
SUPPORTED_KERNELS="7.3.4+deb13-amd64 7.2.12+deb13-amd64 6.12.117+deb13-amd64"

# The guest tests that reach the kernel's APIs (load, version, snapshots of mounted ext4 and
# XFS under fio writes against their frozen state, change records, a backing-file fault, stop,
# unload): what runs on each supported kernel besides the default, which runs them all.
KERNEL_API_TESTS="10-module-load 20-zsvctl-version 45-backing-faults 50-live-volumes 55-nvme-partitions 56-nvme-multipath 57-nvme-hot-removal 90-module-unload"

# kernel_packages KVER: the packages that make up KVER in the guest tree. The 7.x backports
# ship the kernel and its modules apart, without the meta package that would pull in an
# initramfs generator; older kernels have both in one unsigned image package.
kernel_packages() {
	local v=$1
	if kernel_has_candidate "linux-binary-$v"; then
		echo "linux-binary-$v linux-modules-$v linux-headers-$v"
	else
		echo "linux-image-$v-unsigned linux-headers-$v"
	fi
}

# kernel_image KVER: the kernel binary of KVER in the guest tree (the split packages keep it
# with the modules, the image package in /boot).
kernel_image() {
	local f
	for f in "/usr/lib/modules/$1/vmlinuz" "/boot/vmlinuz-$1"; do
		[ ! -e "$ROOT$f" ] || { echo "$ROOT$f"; return; }
	done
	echo "vm: no kernel binary of $1 in the chroot" >&2
	return 1
}

kernel_has_candidate() { # PACKAGE
	local policy
	policy=$(in_root apt-cache policy "$1" </dev/null)
	[[ $policy == *"Candidate: "[0-9]* ]]
}

# kernel_complete KVER: whether every package KVER needs, with all their dependencies, can be
# installed: a mirror may list one package of a kernel (its headers, say) without the others.
kernel_complete() {
	# shellcheck disable=SC2046 # the package list is words
	in_root apt-get install -s -q --no-install-recommends -t "$SUITE-backports" \
		$(kernel_packages "$1") </dev/null >/dev/null 2>&1
}

# kernel_series_versions SERIES: the versions of SERIES (7.3, say) the mirror names, newest first.
kernel_series_versions() {
	local series=${1//./\\.}
	in_root apt-cache search --names-only "^linux-headers-$series\.[0-9]+\+deb13-amd64\$" </dev/null |
		awk '{print $1}' | sed 's/^linux-headers-//' | sort -rV
}

# choose_kernel KVER: KVER when the mirror has all of it, else the newest complete version of
# its series (saying so on standard error); fails when the series has none.
choose_kernel() {
	local wanted=$1 series v
	if kernel_complete "$wanted"; then
		echo "$wanted"
		return
	fi
	series=$(echo "$wanted" | cut -d. -f1,2)
	for v in $(kernel_series_versions "$series"); do
		if kernel_complete "$v"; then
			step "kernel $wanted is not complete on the mirror; using $v, the newest complete $series"
			echo "$v"
			return
		fi
	done
	echo "vm: no complete $series kernel on the mirror (wanted $wanted)" >&2
	return 1
}

default_kernel() { set -- $SUPPORTED_KERNELS; echo "$1"; }
