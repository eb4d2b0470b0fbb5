# 70-soak.sh (guest test, and the whole of vm/soak.sh): repeated snapshot cycles on a live ext4
# (vda1) and a live XFS (vda2) volume at once, for zsv.soak_seconds on the kernel command line
# (60 by default). fio rewrites a file on each origin throughout and verifies what it wrote
# (crc32c); the change-record agent drains the records of both sessions. Each cycle writes a
# fresh set of files and sums them, starts a snapshot with "zsvctl snapshot", overwrites and
# deletes those files on the origin, then mounts the snapshot, which must still hold them as
# summed, and runs the file system's checker on it. After the last stop the module's slab
# caches must hold no object (the boot passes slab_nomerge, so each cache is its own).
SOAK_SECONDS=$(sed -n 's/.*zsv\.soak_seconds=\([0-9]*\).*/\1/p' /proc/cmdline)
SOAK_SECONDS=${SOAK_SECONDS:-60}
SOAK=/tmp/soak   # counters, sums and outputs of the runs
SOAK_STORE=/mnt/soak-store
SOAK_AGENT=/run/zsv-soak-agent
rm -rf $SOAK && mkdir -p $SOAK /mnt/soak-ext4 /mnt/soak-xfs $SOAK_STORE /mnt/soak-snap-ext4 /mnt/soak-snap-xfs
uptime_s() { cut -d. -f1 /proc/uptime; }
# the kernel log from here on is the soak's: its complaints are the soak's
SOAK_MARK="zsv-soak: begins at $(uptime_s) s"
echo "$SOAK_MARK" >/dev/kmsg

check soak/reload_driver reload_driver
check soak/partitions partition /dev/vda dos 256MiB rest
check soak/store make_store /dev/vdc $SOAK_STORE
check soak/ext4 new_volume ext4 /dev/vda1 /mnt/soak-ext4
check soak/xfs new_volume xfs /dev/vda2 /mnt/soak-xfs
check soak/agent_started start_agent $SOAK_AGENT $SOAK/agent.out

# fio_verify_loop NAME DIR: fio runs one after another until $SOAK/stop appears, each writing
# 16 MiB of DIR/verify.dat in random order and checking it (every 256 blocks and at the end).
# Leaves "runs failed_runs" in $SOAK/fio-NAME.result and every run's report in fio-NAME.out.
fio_verify_loop() {
	local name=$1 dir=$2 runs=0 failed=0
	while [ ! -e $SOAK/stop ]; do
		fio --name="$name" --filename="$dir/verify.dat" --size=16M --rw=randwrite --bs=4k --direct=1 \
			--ioengine=psync --verify=crc32c --do_verify=1 --verify_backlog=256 \
			--output=$SOAK/fio-run-$name.out >/dev/null 2>&1 || failed=$((failed + 1))
		cat $SOAK/fio-run-$name.out >>$SOAK/fio-$name.out
		runs=$((runs + 1))
	done
	echo "$runs $failed" >$SOAK/fio-$name.result
}

# The command each snapshot runs (ZSV_ID and ZSV_DEVICE from zsvctl; SOAK, SOAK_NAME, SOAK_DIR
# and SOAK_CHECKER from the cycle): the origin's files change while the snapshot must keep them.
SNAPSHOT_CYCLE='
	if [ "$SOAK_CYCLE" = 1 ]; then
		# the first cycles of both volumes meet while their sessions run, and count them
		touch "$SOAK/live-$SOAK_NAME"
		for i in $(seq 1 60); do [ -e "$SOAK/live-ext4" ] && [ -e "$SOAK/live-xfs" ] && break; sleep 1; done
		zsvctl list | grep -c "^zsv[0-9]" >"$SOAK/sessions-$SOAK_NAME"
	fi
	for f in "$SOAK_DIR"/gen/f*; do
		dd if=/dev/urandom of="$f" bs=4k count=64 conv=notrunc 2>/dev/null || exit 20
	done
	rm -f "$SOAK_DIR/gen/f1" && sync || exit 21
	zsvctl mount "$ZSV_ID" "/mnt/soak-snap-$SOAK_NAME" || exit 22
	(cd "/mnt/soak-snap-$SOAK_NAME/gen" && sha256sum -c "$SOAK/$SOAK_NAME.sums") >"$SOAK/$SOAK_NAME.check" 2>&1
	umount "/mnt/soak-snap-$SOAK_NAME" || exit 23
	$SOAK_CHECKER "$ZSV_DEVICE" >"$SOAK/$SOAK_NAME.checker" 2>&1 || exit 24
	exit 0'

# soak_cycles NAME DEVICE DIR CHECKER: snapshot cycles until the soak's end. Leaves
# "cycles bytes_verified mismatched_files failed_cycles" in $SOAK/NAME.result; a cycle with a
# mismatch or a failure (of zsvctl or the snapshot's command) keeps its output in
# $SOAK/NAME.failures.
soak_cycles() {
	local name=$1 dev=$2 dir=$3 checker=$4 end=$(($(uptime_s) + SOAK_SECONDS))
	local cycles=0 bytes=0 mismatches=0 failed=0 i size status ok
	while [ "$(uptime_s)" -lt $end ]; do
		cycles=$((cycles + 1))
		rm -rf "$dir/gen" && mkdir "$dir/gen" || return 1
		size=0
		for i in 1 2 3 4; do
			dd if=/dev/urandom of="$dir/gen/f$i" bs=4k count=$(((cycles * 37 + i * 53) % 300 + 64)) 2>/dev/null || return 1
			size=$((size + $(stat -c %s "$dir/gen/f$i")))
		done
		sync
		(cd "$dir/gen" && sha256sum f*) >$SOAK/$name.sums
		rm -f $SOAK/$name.check
		SOAK=$SOAK SOAK_NAME=$name SOAK_CYCLE=$cycles SOAK_DIR=$dir SOAK_CHECKER=$checker \
			zsvctl snapshot "$dev" --cow $SOAK_STORE/$name.cow --cts -- sh -c "$SNAPSHOT_CYCLE" \
			>$SOAK/$name.cycle 2>&1
		status=$?
		# sha256sum -c: one "NAME: OK" line per file that equals its sum at the start
		ok=$(grep -c ': OK$' $SOAK/$name.check 2>/dev/null)
		ok=${ok:-0}
		mismatches=$((mismatches + 4 - ok))
		[ "$ok" = 4 ] && bytes=$((bytes + size))
		[ $status = 0 ] || failed=$((failed + 1))
		if [ "$ok" != 4 ] || [ $status != 0 ]; then
			{ echo "cycle $cycles: zsvctl ended with $status, $ok of 4 files equal to their start:"
			  cat $SOAK/$name.cycle $SOAK/$name.check $SOAK/$name.checker; } >>$SOAK/$name.failures 2>/dev/null
		fi
	done
	echo "$cycles $bytes $mismatches $failed" >$SOAK/$name.result
}

rm -f $SOAK/stop
fio_verify_loop ext4 /mnt/soak-ext4 &
FIO_EXT4=$!
fio_verify_loop xfs /mnt/soak-xfs &
FIO_XFS=$!
soak_cycles ext4 /dev/vda1 /mnt/soak-ext4 "e2fsck -fn" &
CYCLES_EXT4=$!
soak_cycles xfs /dev/vda2 /mnt/soak-xfs "xfs_repair -n" &
CYCLES_XFS=$!
wait $CYCLES_EXT4 $CYCLES_XFS
touch $SOAK/stop
wait $FIO_EXT4 $FIO_XFS

# result_field FILE N: the Nth number of a result file, -1 when the run left none
result_field() { awk -v n="$2" '{ print $n; found = 1 } END { if (!found) print -1 }' "$1" 2>/dev/null || echo -1; }
soak_volume_checks() {
	local name=$1 cycles bytes mismatches failed runs fio_failed verify_errors
	cycles=$(result_field $SOAK/$name.result 1)
	bytes=$(result_field $SOAK/$name.result 2)
	mismatches=$(result_field $SOAK/$name.result 3)
	failed=$(result_field $SOAK/$name.result 4)
	runs=$(result_field $SOAK/fio-$name.result 1)
	fio_failed=$(result_field $SOAK/fio-$name.result 2)
	# fio's words for a block that does not read back as written
	verify_errors=$(grep -cE 'verify failed|bad magic|bad header|verify: bad' $SOAK/fio-$name.out 2>/dev/null)
	verify_errors=${verify_errors:-0}
	say "DETAIL: soak $name: $cycles cycles in ${SOAK_SECONDS}s, $bytes bytes verified, $mismatches mismatches, $verify_errors fio verify errors ($runs fio runs, $fio_failed failed)"
	check soak/${name}_cycles_repeated test "$cycles" -ge 2
	check soak/${name}_snapshots_hold_their_start sh -c "[ $mismatches = 0 ] && [ $failed = 0 ] ||
		{ head -n 60 $SOAK/$name.failures; exit 1; }"
	check soak/${name}_fio_verified sh -c "[ $runs -ge 1 ] && [ $fio_failed = 0 ] && [ $verify_errors = 0 ] ||
		{ grep -iE 'verify|err=' $SOAK/fio-$name.out | head -n 20; exit 1; }"
}
soak_volume_checks ext4
soak_volume_checks xfs
check soak/two_sessions_at_once sh -c "grep -qx 2 $SOAK/sessions-ext4 $SOAK/sessions-xfs"
check soak/no_session_left sh -c '[ "$(zsvctl list)" = "no sessions" ]'
# the agent took records of both volumes (its devices are "major:minor") and never failed to fetch
agent_drained() {
	zsvctl agent --status --state $SOAK_AGENT >$SOAK/agent-status.out 2>&1 || { cat $SOAK/agent-status.out; return 1; }
	cat $SOAK/agent-status.out
	grep -qE '"records":[1-9]' $SOAK/agent-status.out && grep -q '"fetch_error":""' $SOAK/agent-status.out &&
		grep -qF "\"device\":\"$(cat /sys/class/block/vda1/dev)\"" $SOAK/agent-status.out &&
		grep -qF "\"device\":\"$(cat /sys/class/block/vda2/dev)\"" $SOAK/agent-status.out
}
check soak/agent_drained agent_drained
# The volumes stay tracked after their sessions: each write to them queues a change record
# until a client fetches it, and the agent's exit (the last close of the control device)
# drops what is queued. Frozen volumes write nothing, so once the agent is gone the caches
# hold only what the module failed to free.
check soak/volumes_frozen sh -c 'fsfreeze --freeze /mnt/soak-ext4 && fsfreeze --freeze /mnt/soak-xfs'
check soak/agent_stopped stop_agent $SOAK_AGENT
# slab_active CACHE: the objects CACHE holds. /proc/slabinfo counts the free objects of per-CPU
# slabs as active: shrinking the cache first hands those slabs back.
slab_active() {
	[ -e /sys/kernel/slab/$1/shrink ] && echo 1 >/sys/kernel/slab/$1/shrink
	awk -v c="$1" '$1 == c { print $2 }' /proc/slabinfo
}
slab_caches_empty() {
	local cache active rc=0
	for cache in q9_extent_node; do
		active=$(slab_active $cache)
		echo "$cache: ${active:-no such cache} active objects"
		[ "$active" = 0 ] || rc=1
	done
	return $rc
}
check soak/slab_caches_empty slab_caches_empty
check soak/volumes_thawed sh -c 'rc=0; fsfreeze --unfreeze /mnt/soak-ext4 || rc=1; fsfreeze --unfreeze /mnt/soak-xfs || rc=1; exit $rc'
# the kernel's complaints since the soak began; fails when the log no longer reaches back to it
soak_kernel_log_clean() {
	dmesg | sed 's/^\[[^]]*\] //' | sed -n "/^$SOAK_MARK\$/,\$p" >$SOAK/kernel.log
	[ -s $SOAK/kernel.log ] || { echo "the kernel log lost the soak's start"; return 1; }
	! grep -E "WARNING:|BUG:|Oops|Call Trace|blocked for more than" $SOAK/kernel.log
}
check soak/kernel_log_clean soak_kernel_log_clean
check soak/cleanup umount /mnt/soak-ext4 /mnt/soak-xfs $SOAK_STORE
