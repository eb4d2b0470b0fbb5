#!/bin/bash
# test.sh: prepare what is missing, then boot the guest running the guest tests of tests/vm
# (all of them, or those ZSV_GUEST_TESTS names) on the kernel of ZSV_KVER (default: the first
# of vm/kernels.sh). Prints one line per check and closes with "vm: N passed, N failed";
# exits 0 only when every check passed and the console is clean. --debug-kernel: under the
# debug kernel of vm/debug-kernel.sh (its first build takes long), whose checkers' reports
# fail the run.
[ "${1:-}" != --debug-kernel ] || export ZSV_DEBUG_KERNEL=1
. "$(dirname "$0")/lib.sh"
bash "$REPO/vm/prepare.sh"
exec bash "$REPO/vm/boot.sh" test
