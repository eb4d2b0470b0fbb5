#!/bin/busybox sh
# guest-init.sh: PID 1 of the guest. Loads the kernel modules, then either runs the guest tests
# of /zsv/tests in name order (zsv.run=test; all, or those that zsv.tests names) or the demo
# (zsv.run=demo), dumps the kernel log for the host to scan, and powers off. Guest tests
# report through check (vm/check.sh) and the helpers of tests/vm/guest_support.sh; the host
# reads the "VM-" lines from the serial console.
# zsv.run=package runs the demo with what vm/package-test.sh added to the image
# (vm/guest-package.sh).
/bin/busybox --install -s /bin
export PATH=/zsv/bin:/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
say() { echo "VM-$*" >/dev/console; }
for m in $(cat /etc/modules.order); do insmod "/lib/modules/$m.ko" || say "NOTE: insmod $m failed"; done

# check_report NAME ok|FAIL OUTPUT: a verdict on the console; a failure shows its output
check_report() {
	say "CHECK: $2 $1"
	[ "$2" = ok ] || printf '%s\n' "$3" | while IFS= read -r l; do say "DETAIL: $l"; done
}
. /zsv/check.sh
. /zsv/tests/guest_support.sh

# how the tests load the module: the harness's build (a package run loads the installed one)
LOAD_MODULE="insmod /zsv/zsvdriver.ko"
mode=$(sed -n 's/.*zsv\.run=\([a-z]*\).*/\1/p' /proc/cmdline)
# zsv.tests=NAME,NAME...: only these guest tests (their file names without .sh); all without it
selection=$(sed -n 's/.*zsv\.tests=\([^ ]*\).*/\1/p' /proc/cmdline)
selected() {
	case ,$selection, in ,, | *",$(basename "$1" .sh),"*) return 0 ;; esac
	return 1
}
case $mode in
test)
	for t in /zsv/tests/[0-9]*.sh; do
		selected "$t" || continue
		say "NOTE: $(basename "$t")"
		. "$t"
	done
	;;
demo | package)
	if [ "$mode" = package ]; then
		. /zsv/guest-package.sh
		package_start
	else
		check load_module $LOAD_MODULE
	fi
	check zsvctl_version sh -c 'zsvctl version >/tmp/version.out'
	while IFS= read -r l; do say "DEMO: $l"; done </tmp/version.out
	ZSV_DEMO=1 . /zsv/tests/60-backup-workflow.sh # the README's main job
	check unload_module rmmod zsvdriver
	if [ "$mode" = package ]; then package_unloaded; fi
	;;
soak) # the soak alone, for as long as zsv.soak_seconds says
	. /zsv/tests/70-soak.sh
	. /zsv/tests/90-module-unload.sh
	;;
bench) # the benchmarks of bench/guest, added to the image by bench/run.sh
	sh /zsv/bench/guest-bench.sh 2>&1 | sed 's/^/VM-BENCH: /' >/dev/console
	;;
esac
# kmemleak (the debug kernel): a scan when the run is over, shown whole when it found leaks.
# The second scan drops what the first saw as unreferenced while still in flight.
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
if [ -e /sys/kernel/debug/kmemleak ]; then
	echo scan >/sys/kernel/debug/kmemleak
	sleep 5
	echo scan >/sys/kernel/debug/kmemleak
	check kmemleak_clean sh -c 'cat /sys/kernel/debug/kmemleak; ! grep -q . /sys/kernel/debug/kmemleak'
fi
dmesg | while IFS= read -r l; do echo "VM-DMESG: $l"; done >/dev/console
say "RESULT: $passed passed, $failed failed"
sync
poweroff -f
