#!/bin/bash
# test.sh: prepare what is missing, then boot the guest running every guest test of tests/vm.
# Prints one line per check and closes with "vm: N passed, N failed"; exits 0 only when
# every check passed and the console is clean.
. "$(dirname "$0")/lib.sh"
bash "$REPO/vm/prepare.sh"
exec bash "$REPO/vm/boot.sh" test
