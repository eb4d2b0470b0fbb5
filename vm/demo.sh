#!/bin/bash
# demo.sh: prepare what is missing, boot the guest and run the README's main job there: a
# live ext4 volume under a fio write load, its full backup with zsvctl, the image checked
# against its checksum and its files against the volume's, COMMANDs run on snapshots, and a
# backup whose backing file fills up refused. Prints each step with its time.
. "$(dirname "$0")/lib.sh"
bash "$REPO/vm/prepare.sh"
exec bash "$REPO/vm/boot.sh" demo
