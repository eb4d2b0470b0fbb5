#!/bin/bash
# demo.sh: prepare what is missing, boot the guest, load the module, print "zsvctl version"
# and unload it.
. "$(dirname "$0")/lib.sh"
bash "$REPO/vm/prepare.sh"
exec bash "$REPO/vm/boot.sh" demo
