#!/bin/bash
# boot.sh: boot the guest under QEMU (always under timeout) running the tests or the demo,
# print its check lines, and fail on a failed check or on a kernel complaint in the console.
# usage: boot.sh test|demo|soak   ZSV_ACCEL=auto|kvm|tcg (auto: KVM only when /dev/kvm is a real
# hypervisor; PVM, a software one, cannot boot a stock kernel), ZSV_TIMEOUT seconds (1500: a
# bound for a hung guest, well past a full run on a loaded 2-core machine), ZSV_SOAK_SECONDS
# the length of the soak (60; both four times that under the debug kernel, so that its soak
# still makes several cycles), ZSV_GUEST_TESTS the guest tests to run (names of tests/vm
# without .sh; all by default).
. "$(dirname "$0")/lib.sh"
. "$REPO/vm/qemu.sh"
RUN=$1
LOG=$OUT/console-$RUN.log
# vda: the origins; vdb: a store for the backing files of the single-session cases; vdc: the
# store of the live-volume cases (backing files and the raw images taken before the start);
# the NVMe disks: one whose partitions are numbered dynamically, and a namespace of a
# subsystem, which shows as a multipath head
rm -f "$OUT/disk-a.img" "$OUT/disk-b.img" "$OUT/disk-c.img" "$OUT/disk-n.img" "$OUT/disk-m.img"
truncate -s 640M "$OUT/disk-a.img"
truncate -s 128M "$OUT/disk-b.img"
truncate -s 1536M "$OUT/disk-c.img"
truncate -s 160M "$OUT/disk-n.img"
truncate -s 64M "$OUT/disk-m.img"
# the kernel option naming the guest tests of ZSV_GUEST_TESTS (none: all of them)
guest_tests_option() {
	# shellcheck disable=SC2086 # the names are words
	set -- ${ZSV_GUEST_TESTS:-}
	[ $# -eq 0 ] || (IFS=,; echo " zsv.tests=$*")
}
step "booting $(kver): $RUN${ZSV_GUEST_TESTS:+ (${ZSV_GUEST_TESTS})}"
rc=0
boot_guest "$LOG" "$GUEST_MEMORY_MB" "${ZSV_TIMEOUT:-$((1500 * GUEST_SLOWDOWN))}" "$OUT/initramfs.cpio.gz" \
	"$(debug_kernel_options)zsv.run=$RUN zsv.soak_seconds=${ZSV_SOAK_SECONDS:-$((60 * GUEST_SLOWDOWN))}$(guest_tests_option)" \
	-drive file="$OUT/disk-a.img",if=virtio,format=raw,cache=unsafe \
	-drive file="$OUT/disk-b.img",if=virtio,format=raw,cache=unsafe \
	-drive file="$OUT/disk-c.img",if=virtio,format=raw,cache=unsafe \
	-drive file="$OUT/disk-n.img",if=none,id=nvm,format=raw,cache=unsafe -device nvme,serial=zsvnvme,drive=nvm \
	-drive file="$OUT/disk-m.img",if=none,id=nvmp,format=raw,cache=unsafe -device nvme-subsys,id=zsvmp \
	-device nvme,id=nvmpc,serial=zsvmp,subsys=zsvmp -device nvme-ns,drive=nvmp,bus=nvmpc,nsid=1 || rc=$?

passed=0 failed=0
while IFS= read -r line; do
	line=${line%$'\r'}
	case $line in
	"VM-CHECK: ok "*) passed=$((passed + 1)); echo "ok   ${line#VM-CHECK: ok }" ;;
	"VM-CHECK: FAIL "*) failed=$((failed + 1)); echo "FAIL ${line#VM-CHECK: FAIL }" ;;
	"VM-CHECK: skip "*) echo "skip ${line#VM-CHECK: skip }" ;;
	"VM-DETAIL: "*) echo "     ${line#VM-DETAIL: }" ;;
	"VM-DEMO: "*) echo "${line#VM-DEMO: }" ;;
	esac
done <"$LOG"
# the guest's verdict line proves it ran to the end
if ! grep -q '^VM-RESULT: ' "$LOG"; then
	failed=$((failed + 1)); echo "FAIL guest_ran_to_the_end"
fi
if console_complaints "$LOG" "$OUT/complaints-$RUN.log"; then
	failed=$((failed + 1)); echo "FAIL console_clean"
	head -n 40 "$OUT/complaints-$RUN.log" | sed 's/^/     /' # head first: no SIGPIPE for pipefail
fi
if [ "$RUN" = test ]; then echo "vm: $passed passed, $failed failed"; fi
[ $failed -eq 0 ]
