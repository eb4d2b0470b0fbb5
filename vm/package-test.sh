#!/bin/bash
# package-test.sh: the Debian packages of debian/, built with dpkg-buildpackage and installed
# as an administrator installs them, in a root of the guest's kernel (a fresh copy of the
# chroot): lintian finds no error, DKMS builds and signs the module for that kernel on
# installation and again from the hook a kernel upgrade runs, systemd and udev accept the unit
# and the rule, and purging the packages leaves nothing behind. Then the guest boots that
# kernel with the installed module, loaded by its name from /lib/modules, udev makes its nodes
# by the package's rule, and the packaged zsvctl runs the demo with it (vm/guest-package.sh).
# Closes with "package: N passed, N failed".
. "$(dirname "$0")/lib.sh"
bash "$REPO/vm/prepare.sh"
KVER=$(kver)
BASE_ROOT=$ROOT
ROOT=$BUILD/package-root # in_root now enters this one
SRC=/build/zsvdriver     # inside $ROOT; dpkg-buildpackage writes the packages beside it
LOG=$BUILD/package-test.log
: >"$LOG"

# check_report NAME ok|FAIL OUTPUT: a host-side verdict; a failure shows the end of its output,
# and the log keeps every check's
check_report() {
	printf '%-4s %s\n' "$2" "$1"
	[ "$2" = ok ] || printf '%s\n' "$3" | tail -n 30 | sed 's/^/     /'
	printf '== %s\n%s\n' "$1" "$3" >>"$LOG"
}
. "$REPO/vm/check.sh"
finish() {
	echo "package: $passed passed, $failed failed (log: $LOG)"
	[ "$failed" -eq 0 ]
	exit
}
# the package version: the driver's, as zsvdriver.h defines it
version=$(awk '$1 == "#define" && $2 ~ /^ZSV_VERSION_(MAJOR|MINOR|MAINT|BUILD)$/ {v = v (v ? "." : "") $3} END {print v}' \
	"$REPO/driver/zsvdriver.h")

step "package root: a copy of the chroot, with the sources in $SRC"
rm -rf "$ROOT"
cp -a "$BASE_ROOT" "$ROOT"
mkdir -p "$ROOT$SRC"
tar -C "$REPO" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$ROOT$SRC" -xf -

# the build's own dependencies come from debian/control; lintian, systemd and udev check
check build_dependencies in_root sh -c "cd $SRC && apt-get build-dep -y -q --no-install-recommends ./ &&
	apt-get install -y -q --no-install-recommends lintian systemd udev" </dev/null
check changelog_names_the_driver_version in_root sh -c \
	"cd $SRC && [ \"\$(dpkg-parsechangelog -S Version)\" = $version ]" </dev/null
# the user-space tests run in their own step of tests/run-all.sh
check dpkg_buildpackage in_root sh -c "cd $SRC &&
	DEB_BUILD_OPTIONS='nocheck parallel=$(nproc)' dpkg-buildpackage -b -us -uc" </dev/null
[ "$failed" -eq 0 ] || finish
check lintian_no_errors in_root sh -c "cd $SRC/.. && lintian --fail-on error zsvdriver_${version}_amd64.changes" </dev/null
check install_packages in_root sh -c "cd $SRC/.. &&
	apt-get install -y -q --no-install-recommends ./zsvdriver-dkms_${version}_all.deb ./zsvctl_${version}_amd64.deb" </dev/null
[ "$failed" -eq 0 ] || finish

installed_module() { # how modprobe finds it, and that DKMS signed it
	in_root sh -c "modinfo -k $KVER -n zsvdriver | grep '^/lib/modules/$KVER/updates/dkms/zsvdriver\.ko' &&
		modinfo -k $KVER -F signer zsvdriver | grep -x 'DKMS module signing key' &&
		dkms status -m zsvdriver -v $version -k $KVER | grep ': installed'" </dev/null
}
check dkms_built_the_module installed_module
# and for every other kernel of the root that has its headers (the harness's other kernels)
check dkms_built_for_every_kernel in_root sh -c 'for build in /lib/modules/*/build; do
		k=$(basename "$(dirname "$build")")
		dkms status -m zsvdriver -k "$k" | grep ": installed" || { echo "not installed for $k"; exit 1; }
	done' </dev/null
check unit_verifies in_root systemd-analyze verify /usr/lib/systemd/system/zsvctl-agent.service </dev/null
check unit_not_enabled_by_installation in_root sh -c '[ "$(systemctl is-enabled zsvctl-agent.service)" = disabled ]' </dev/null
check udev_rule_verifies in_root udevadm verify /usr/lib/udev/rules.d/60-zsvdriver.rules </dev/null
check manual_page_without_warnings in_root sh -c \
	'warnings=$(man --warnings -l /usr/share/man/man8/zsvctl.8.gz 2>&1 >/dev/null); echo "$warnings"; [ -z "$warnings" ]' </dev/null
# a kernel package's postinst runs /etc/kernel/postinst.d: DKMS builds the module anew there
check kernel_hook_rebuilds in_root sh -c "dkms unbuild zsvdriver/$version -k $KVER &&
	! modinfo -k $KVER zsvdriver >/dev/null 2>&1 && /etc/kernel/postinst.d/dkms $KVER" </dev/null
check dkms_built_the_module_again installed_module

step "guest image: the installed module and its index, the packaged zsvctl, udev with the package's rule"
O=$OUT/package-overlay
rm -rf "$O"
mkdir -p "$O/lib/modules/$KVER" "$O/usr/sbin" "$O/usr/lib/udev/rules.d" "$O/usr/lib/systemd" "$O/etc" "$O/zsv"
cp -a "$ROOT/lib/modules/$KVER"/modules.* "$ROOT/lib/modules/$KVER/updates" "$O/lib/modules/$KVER/"
ln -s ../bin/kmod "$O/usr/sbin/modprobe"
cp "$ROOT/usr/lib/udev/rules.d/50-udev-default.rules" "$ROOT/usr/lib/udev/rules.d/60-zsvdriver.rules" \
	"$O/usr/lib/udev/rules.d/"
ln -s ../../bin/udevadm "$O/usr/lib/systemd/systemd-udevd"
cp "$ROOT/etc/passwd" "$ROOT/etc/group" "$O/etc/" # the rules name users and groups
cp "$REPO/vm/guest-package.sh" "$O/zsv/"
# the programs with their libraries, and kmod's decompressors (it opens them only when needed)
for f in $(in_root sh -c 'for b in /usr/sbin/zsvctl /usr/bin/udevadm; do
		echo "$b"; ldd "$b" | grep -oE "/[^ ]+\.so[^ ]*"; done
		ls /usr/lib/x86_64-linux-gnu/liblzma.so.5 /usr/lib/x86_64-linux-gnu/libzstd.so.1' </dev/null | sort -u); do
	mkdir -p "$O$(dirname "$f")"
	cp -L "$ROOT$f" "$O$f"
done
# a second archive after the guest's: the kernel unpacks both, the later over the earlier
(cd "$O" && find . | cpio -o -H newc --quiet | gzip -1) >>"$OUT/initramfs.cpio.gz"

# with state as the agent leaves it
check purge_leaves_nothing in_root sh -c "mkdir -p /var/lib/zsvctl && : >/var/lib/zsvctl/vdb.map &&
	apt-get purge -y -q zsvdriver-dkms zsvctl &&
	! ls /lib/modules/$KVER/updates/dkms/zsvdriver.ko* /usr/src/zsvdriver-$version /var/lib/dkms/zsvdriver \
		/usr/sbin/zsvctl /usr/lib/udev/rules.d/60-zsvdriver.rules /usr/lib/modules-load.d/zsvdriver.conf \
		/usr/lib/systemd/system/zsvctl-agent.service /var/lib/zsvctl 2>/dev/null" </dev/null

step "boot $KVER with the installed module"
guest_log=$BUILD/package-guest.log
bash "$REPO/vm/boot.sh" package | tee "$guest_log" || true # its check lines count
passed=$((passed + $(grep -c '^ok ' "$guest_log" || true)))
failed=$((failed + $(grep -c '^FAIL ' "$guest_log" || true)))
finish
