# 67-agent-restart.sh (guest test): a device's change history across agent restarts. An
# agent stopped by SIGTERM leaves what it tracked, and the next one on the same loaded
# module takes it up: the next backup is incremental and equal to its snapshot. One that
# died, or a module loaded anew, loses it: the next incremental with --no-fallback fails.
# The image's state names the device by its file system's UUID, and a state written
# before, naming it by MAJ:MIN, still leads to an incremental. Uses vda2 (XFS, from the
# held-device test) and vdc (the store).
mkdir -p /mnt/bk /mnt/ar
AR=/tmp/ar
AR_STATE=/tmp/ar-agent
IMG=/mnt/bk/ar.img
mkdir -p $AR
check restart/mounts sh -c 'mount -t ext4 /dev/vdc /mnt/bk && mount -t xfs -o noatime /dev/vda2 /mnt/ar'

ar_start() { start_agent $AR_STATE $AR/agent.out; }
# changed N: a file of this check written and synced on the volume
changed() { dd if=/dev/urandom of=/mnt/ar/restart-"$1" bs=64k count=4 conv=fsync && sync; }
# incremental: an incremental backup that must be one, proven equal to its snapshot
incremental() {
	zsvctl backup --incremental --no-fallback --verify /dev/vda2 $IMG --state $AR_STATE >$AR/inc.out 2>&1 &&
		grep -q "^incremental backup of /dev/vda2" $AR/inc.out || { cat $AR/inc.out; return 1; }
}
# refused REASON: an incremental with --no-fallback fails for REASON, then a full one is taken
refused() {
	zsvctl backup --incremental --no-fallback /dev/vda2 $IMG --state $AR_STATE >$AR/ref.out 2>&1 && { cat $AR/ref.out; return 1; }
	grep -q "$1; no backup taken (--no-fallback)" $AR/ref.out || { cat $AR/ref.out; return 1; }
	zsvctl backup /dev/vda2 $IMG --state $AR_STATE >$AR/full.out 2>&1 || { cat $AR/full.out; return 1; }
}
# the XFS UUID of a superblock: bytes 32 to 47
xfs_uuid() {
	dd if="$1" bs=1 skip=32 count=16 2>/dev/null | od -An -tx1 | tr -d ' \n' |
		sed 's/^\(.\{8\}\)\(.\{4\}\)\(.\{4\}\)\(.\{4\}\)/\1-\2-\3-\4-/'
}

first_backup() {
	ar_start || return 1
	rm -f $IMG*
	zsvctl backup /dev/vda2 $IMG --state $AR_STATE >$AR/first.out 2>&1 || { cat $AR/first.out; return 1; }
	local uuid
	uuid=$(xfs_uuid /dev/vda2)
	cat $IMG.zsvstate; echo "uuid $uuid"
	[ ${#uuid} = 36 ] && [ "$(cut -d' ' -f1 $IMG.zsvstate)" = "uuid:$uuid" ]
}
check restart/state_names_the_device_by_uuid first_backup

clean_restart() {
	changed a && stop_agent $AR_STATE && [ -s $AR_STATE/agent.state ] && changed b && ar_start && incremental || return 1
	cat $AR/agent.out
	grep -q "took up the change history" $AR/agent.out && [ ! -e $AR_STATE/agent.state ]
}
check restart/a_clean_restart_keeps_the_history clean_restart

old_state() {
	local numbers
	numbers=$(cat /sys/class/block/vda2/dev)
	sed -i "s/^[^ ]* /$numbers /" $IMG.zsvstate && cat $IMG.zsvstate && changed c && incremental &&
		grep -q "^uuid:" $IMG.zsvstate
}
check restart/a_state_naming_the_numbers_still_counts old_state

crash() {
	changed d || return 1
	kill_agent $AR_STATE || { echo "the agent still answers after SIGKILL"; return 1; }
	ar_start || { echo "no agent after the crash:"; cat $AR/agent.out; return 1; }
	refused "the agent restarted since the last backup of this image"
}
check restart/an_agent_that_died_loses_the_history crash

reload() {
	stop_agent $AR_STATE || return 1
	rmmod zsvdriver && insmod /zsv/zsvdriver.ko || return 1
	ar_start && changed e && refused "the agent restarted since the last backup of this image" &&
		[ "$(grep -c "took up" $AR/agent.out)" = 1 ] # only the clean restart's
}
check restart/a_reloaded_module_loses_the_history reload

check restart/agent_stopped stop_agent $AR_STATE
check restart/cleanup sh -c "rm -f $IMG* /mnt/ar/restart-*; umount /mnt/ar && umount /mnt/bk"
