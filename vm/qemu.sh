# qemu.sh: booting the guest under QEMU and scanning its console, shared by vm/boot.sh (the
# tests, the demo, the soak) and bench/run.sh. Source me after vm/lib.sh.

# boot_guest LOG MEMORY_MB TIMEOUT INITRD APPEND QEMU-OPTIONS...: boot the guest kernel of
# this run with INITRD and the kernel options APPEND (the options every run needs come first),
# its console in LOG, bounded by TIMEOUT seconds. QEMU's status: 0 when the guest powered off.
boot_guest() {
	local log=$1 memory=$2 bound=$3 initrd=$4 append=$5 rc=0
	shift 5
	# shellcheck disable=SC2046 # the accelerator options are words
	timeout "$bound" qemu-system-x86_64 $(qemu_accel) -m "$memory" -smp 2 \
		-kernel "$OUT/vmlinuz" -initrd "$initrd" \
		-append "console=ttyS0 panic=-1 loglevel=4 $(guest_clock) slab_nomerge $append" \
		"$@" -display none -monitor none -serial file:"$log" -no-reboot </dev/null || rc=$?
	[ $rc -eq 0 ] || echo "vm: qemu ended with $rc (124: timed out); console: $log"
	return $rc
}

# console_complaints LOG COMPLAINTS: whether the kernel complained in the console LOG; the
# lines go to COMPLAINTS. The debug kernel's checkers report with BUG: (KASAN, sleeping in
# atomic context) or WARNING: (lockdep); kmemleak's leaks (the guest shows what its last scan
# holds) and its own end have lines of their own.
console_complaints() {
	grep -E 'BUG:|WARNING:|Oops|Call Trace|unreferenced object|kmemleak: .*disabled' "$1" >"$2"
}
