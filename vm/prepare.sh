#!/bin/bash
# prepare.sh: everything a guest boot needs, each step skipped or incremental when done
# already: host packages, the chroot, the debug kernel when asked for, the module, the guest
# programs, the initramfs.
. "$(dirname "$0")/lib.sh"
for s in host chroot ${DEBUG_KERNEL:+debug-kernel} module guest-bin initramfs; do
	bash "$REPO/vm/$s.sh"
done
