# 60-backup-workflow.sh (guest test, and the guest half of vm/demo.sh): zsvctl's backup job on
# a live ext4 volume (vdb) under a fio write load, with images on an ext4 store (vdc) and the
# change-tracking agent running (started after a tracked snapshot of the store): a full
# backup, its checksum, the image's files against the volume's, more writes, an incremental
# backup checked against its own snapshot, an agent that died and was started again (an
# incremental with --no-fallback fails, the next backup is full), COMMAND runs on a snapshot (its status, its environment,
# "zsvctl mount" from inside it, Ctrl-C), and a backup whose backing file fills up. With
# ZSV_DEMO=1 each step also prints what it did and how long it took (demo lines).
mkdir -p /mnt/vol /mnt/bk /mnt/img /mnt/snap /mnt/tiny
VOL=/dev/vdb
BK=/mnt/bk
# a step: a check; in the demo also a line with its time in seconds
now() { cut -d' ' -f1 /proc/uptime; }
step() {
	local name=$1 t0 t1; shift
	t0=$(now)
	check "backup/$name" "$@"
	t1=$(now)
	[ -n "${ZSV_DEMO:-}" ] && say "DEMO: $(printf '%-28s' "$name") $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%6.2fs", b-a}')"
	return 0
}
show() { [ -n "${ZSV_DEMO:-}" ] && while IFS= read -r l; do say "DEMO:     $l"; done <"$1"; return 0; }

step reload_driver reload_driver
step store make_store /dev/vdc /mnt/bk
step volume new_volume ext4 /dev/vdb /mnt/vol
# files that stay as they are during the backup, and their sums; fio rewrites load.dat meanwhile
fill() {
	local i
	for i in $(seq 1 20); do
		mkdir -p "/mnt/vol/set$((i % 3))"
		dd if=/dev/urandom of="/mnt/vol/set$((i % 3))/file$i" bs=4k count=$((i * 97 % 500 + 1)) 2>/dev/null || return 1
	done
	dd if=/dev/urandom of=/mnt/vol/load.dat bs=1M count=24 2>/dev/null &&
		(cd /mnt/vol && find set* -type f -exec sha256sum {} + | sort -k2) >/tmp/vol.sums && sync
}
step fill_volume fill
fio --name=load --filename=/mnt/vol/load.dat --size=24M --rw=randwrite --bs=4k --direct=1 \
	--time_based --runtime=900 --output=/tmp/fio.out >/dev/null 2>&1 &
FIO=$!
step fio_load_running sh -c "sleep 2; kill -0 $FIO"
AGENT_DIR=/run/zsv-agent
# a snapshot with change tracking before any agent, of the store, which is never backed up:
# the records its writes queued are dropped when its handle, the last one, closes. That
# loss is told once; the volume's incrementals below must not fall back to full for it
step snapshot_cts_before_agent sh -c "zsvctl snapshot --cts /dev/vdc --cow /tmp/pre.cow -- \
	dd if=/dev/zero of=$BK/pre bs=4k count=16 conv=fsync >/tmp/pre.out 2>&1 && rm -f $BK/pre"
step agent_started start_agent $AGENT_DIR /tmp/agent.out

step full_backup sh -c "zsvctl backup $VOL $BK/vol.img --state $AGENT_DIR >/tmp/backup.out 2>&1"
show /tmp/backup.out
step image_has_checksum sh -c "cd $BK && sha256sum -c vol.img.sha256 >/tmp/sumcheck.out && cat /tmp/sumcheck.out"
step verify_image sh -c "zsvctl verify $BK/vol.img >/tmp/verify.out 2>&1"
show /tmp/verify.out
step image_is_sparse sh -c "[ \$(du -k $BK/vol.img | cut -f1) -lt \$((\$(stat -c %s $BK/vol.img) / 1024)) ]"
# the image is the volume at the snapshot: every unchanged file is there, equal
image_files_equal() {
	local loop
	loop=$(/usr/sbin/losetup -f --show -r "$BK/vol.img") || return 1
	mount -t ext4 -o ro,noload "$loop" /mnt/img || { /usr/sbin/losetup -d "$loop"; return 1; }
	(cd /mnt/img && find set* -type f -exec sha256sum {} + | sort -k2) >/tmp/img.sums
	local size_ok=0
	[ "$(stat -c %s /mnt/img/load.dat)" = $((24 << 20)) ] && size_ok=1
	umount /mnt/img && /usr/sbin/losetup -d "$loop"
	cmp /tmp/vol.sums /tmp/img.sums && [ $size_ok = 1 ]
}
step image_files_equal image_files_equal
[ -n "${ZSV_DEMO:-}" ] && say "DEMO:     $(wc -l </tmp/img.sums) files of the image equal the volume's"

# more writes, then an incremental backup: only the changed units, and the image equal to
# its snapshot byte for byte, as a full backup taken of that same snapshot would be
more_writes() {
	dd if=/dev/urandom of=/mnt/vol/new1 bs=1M count=6 2>/dev/null &&
		dd if=/dev/urandom of=/mnt/vol/set1/file1 bs=4k count=300 conv=notrunc 2>/dev/null && sync &&
		(cd /mnt/vol && find set* -type f -exec sha256sum {} + | sort -k2) >/tmp/vol.sums
}
step more_writes more_writes
incremental() {
	zsvctl backup --incremental --verify "$VOL" "$BK/vol.img" --state $AGENT_DIR >/tmp/incr.out 2>&1 &&
		grep -q "^incremental backup of $VOL" /tmp/incr.out &&
		grep -q "^$BK/vol.img: OK (equal to the snapshot it was taken from)" /tmp/incr.out &&
		zsvctl verify "$BK/vol.img" >>/tmp/incr.out 2>&1 || { cat /tmp/incr.out; return 1; }
}
step incremental_backup incremental
show /tmp/incr.out
step agent_status sh -c "zsvctl agent --status --state $AGENT_DIR | tee /tmp/agent-status.out | grep -q '\"tracking_intact\":true'"
show /tmp/agent-status.out
# an agent that died loses the tracking (what it fetched last died with it): the next
# incremental backup says so and is full
restart_agent() { kill_agent $AGENT_DIR && start_agent $AGENT_DIR /tmp/agent.out; }
step agent_restarted restart_agent
# with --no-fallback an incremental that cannot be one fails (exit 1) and leaves IMAGE alone
no_fallback() {
	local before code
	before=$(stat -c '%s %y' "$BK/vol.img" "$BK/vol.img.sha256") || return 1
	zsvctl backup --incremental --no-fallback "$VOL" "$BK/vol.img" --state $AGENT_DIR >/tmp/nofallback.out 2>&1
	code=$?
	[ $code = 1 ] &&
		grep -q "the agent restarted since the last backup of this image; no backup taken (--no-fallback)" \
			/tmp/nofallback.out &&
		[ "$(stat -c '%s %y' "$BK/vol.img" "$BK/vol.img.sha256")" = "$before" ] ||
		{ echo "exit $code"; cat /tmp/nofallback.out; return 1; }
}
step no_fallback_fails no_fallback
after_restart() {
	zsvctl backup --incremental --verify "$VOL" "$BK/vol.img" --state $AGENT_DIR >/tmp/restart.out 2>&1 &&
		grep -q "the agent restarted since the last backup of this image; taking a full backup" /tmp/restart.out &&
		grep -q "^full backup of $VOL" /tmp/restart.out || { cat /tmp/restart.out; return 1; }
}
step backup_after_restart_is_full after_restart
show /tmp/restart.out
step incremental_again sh -c "zsvctl backup --incremental $VOL $BK/vol.img --state $AGENT_DIR >/tmp/again.out 2>&1 &&
	grep -q '^incremental backup of' /tmp/again.out || { cat /tmp/again.out; exit 1; }"
show /tmp/again.out

# COMMAND on a snapshot: its environment, a mount from inside, and its exit status
step snapshot_command sh -c "zsvctl snapshot $VOL --cow $BK/s.cow -- sh -c '
	[ \"\$ZSV_DEVICE\" = /dev/zsv\$ZSV_ID ] && [ -b \"\$ZSV_DEVICE\" ] &&
	zsvctl mount \$ZSV_ID /mnt/snap && cd /mnt/snap && sha256sum -c /tmp/vol.sums >/dev/null 2>&1; s=\$?;
	cd / && umount /mnt/snap && exit \$s'"
step snapshot_exit_status sh -c "zsvctl snapshot $VOL --cow $BK/s.cow -- sh -c 'exit 3'; [ \$? = 3 ]"
step snapshot_cow_removed sh -c "[ ! -e $BK/s.cow ]"
# a process outside the session's tree (started before it) may not open the snapshot
outside_refused() {
	rm -f /tmp/go /tmp/outside.rc
	(while [ ! -e /tmp/go ]; do sleep 1; done
	 zsvctl mount "$(cat /tmp/go)" /mnt/snap >/tmp/outside.err 2>&1; echo $? >/tmp/outside.rc) &
	zsvctl snapshot "$VOL" --cow "$BK/s.cow" -- sh -c 'echo $ZSV_ID >/tmp/go
		while [ ! -e /tmp/outside.rc ]; do sleep 1; done' || return 1
	cat /tmp/outside.err
	[ "$(cat /tmp/outside.rc)" = 1 ] && grep -q "only the processes started inside its 'zsvctl snapshot'" /tmp/outside.err
}
step mount_outside_refused outside_refused
# Ctrl-C: the user's process forwards it; COMMAND ends (or, stopped while the session was
# starting, never runs), then the session
ctrl_c() {
	zsvctl snapshot "$VOL" --cow "$BK/s.cow" -- sleep 60 &
	local pid=$! status
	sleep 3
	kill -INT "$pid"
	wait "$pid"; status=$?
	echo "zsvctl snapshot ended with $status; sessions: $(zsvctl list)"
	[ "$status" = 143 ] || [ "$status" = 130 ] && [ "$(zsvctl list)" = "no sessions" ]
}
step ctrl_c_stops ctrl_c

# a backing file that fills up: the backup fails, says why, and leaves no image
step tiny_backing_store mount -t tmpfs -o size=1m tmpfs /mnt/tiny
full_store() {
	dd if=/dev/urandom of=/tmp/overwrite bs=1M count=8 2>/dev/null
	(while :; do dd if=/tmp/overwrite of=/mnt/vol/load.dat bs=1M count=8 conv=notrunc oflag=direct 2>/dev/null; done) &
	local writer=$! status
	zsvctl backup "$VOL" "$BK/full.img" --cow /mnt/tiny/c.cow >/tmp/full.out 2>&1; status=$?
	kill "$writer"; wait "$writer" 2>/dev/null
	cat /tmp/full.out
	[ "$status" = 1 ] && grep -q "the snapshot failed" /tmp/full.out &&
		[ ! -e "$BK/full.img" ] && [ ! -e "$BK/full.img.partial" ] && [ ! -e "$BK/full.img.sha256" ]
}
step full_backing_file_fails full_store
show /tmp/full.out
step no_session_left sh -c '[ "$(zsvctl list)" = "no sessions" ]'

kill "$FIO" 2>/dev/null; wait "$FIO" 2>/dev/null
stop_agent $AGENT_DIR 2>/dev/null
step cleanup sh -c 'umount /mnt/tiny && umount /mnt/vol && umount /mnt/bk'
