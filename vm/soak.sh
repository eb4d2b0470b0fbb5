#!/bin/bash
# soak.sh: prepare what is missing, then boot the guest running only the soak
# (tests/vm/70-soak.sh) for ZSV_SOAK_SECONDS (default 600), with time to spare for the setup.
# --debug-kernel: under the debug kernel, as test.sh --debug-kernel.
[ "${1:-}" != --debug-kernel ] || export ZSV_DEBUG_KERNEL=1
. "$(dirname "$0")/lib.sh"
export ZSV_SOAK_SECONDS=${ZSV_SOAK_SECONDS:-600}
export ZSV_TIMEOUT=${ZSV_TIMEOUT:-$((ZSV_SOAK_SECONDS + 300 * GUEST_SLOWDOWN))}
bash "$REPO/vm/prepare.sh"
exec bash "$REPO/vm/boot.sh" soak
