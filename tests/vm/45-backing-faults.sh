# 45-backing-faults.sh (guest test): the backing file failing under a running "zsvctl snapshot"
# session in the real kernel: an I/O error (the store's file system shut down, after which its
# writes and fallocate return EIO) and a short write (a tmpfs whose space ends inside a write the
# lent thread makes), at the first, a middle and the last write of the session. The origin is a
# small ext4 (vda1) holding a 4 MiB file that five steps of direct writes overwrite; a clean run
# of the same steps first measures how far the backing file has grown after each step, which
# places the short writes and proves where each fault hit. In every faulted case the session is
# invalidated with its reason (as "zsvctl status" shows it), the origin holds what was written,
# reads of the snapshot end with an I/O error, the stop succeeds, and in the end the module
# unloads.
FAULTS=/tmp/faults
FAULT_ORIGIN_DEV=/dev/vda1
FAULT_ORIGIN=/mnt/fault-origin
FAULT_STORE=/mnt/fault-store
FAULT_DATA=$FAULT_ORIGIN/data
rm -rf $FAULTS && mkdir -p $FAULTS $FAULT_ORIGIN $FAULT_STORE

check faults/reload_driver reload_driver
# lazytime: the steps' timestamp updates stay in memory, so the only origin writes during a
# session are the steps' own (no journal commit adds copies at times of its choosing)
fault_origin() {
	partition /dev/vda dos 64MiB && new_volume ext4 $FAULT_ORIGIN_DEV $FAULT_ORIGIN noatime,lazytime &&
		dd if=/dev/urandom of=$FAULT_DATA bs=1M count=4 2>/dev/null &&
		dd if=/dev/urandom of=$FAULT_ORIGIN/still bs=1M count=1 2>/dev/null && sync &&
		sha256sum $FAULT_ORIGIN/still >$FAULTS/still.sum || return 1
	# the data file's first 4 KiB block on the device; one extent, so the others follow it
	xfs_io -r -c fiemap $FAULT_DATA | tee $FAULTS/fiemap.out
	[ "$(grep -c '^[[:space:]]*[0-9]*: \[' $FAULTS/fiemap.out)" = 1 ] || return 1
	sed -n 's/^[[:space:]]*0: \[0\.\.[0-9]*\]: \([0-9]*\)\.\..*/\1/p' $FAULTS/fiemap.out |
		awk '$1 % 8 == 0 {print $1 / 8}' >$FAULTS/first
	[ -s $FAULTS/first ]
}
check faults/origin fault_origin
FAULT_FIRST=$(cat $FAULTS/first 2>/dev/null)

# The job zsvctl runs inside each session: the five steps, each a run of 4 KiB direct writes
# over the data file (the device's 64 KiB extent from the first block at or after the file's
# block 512 that starts one is left out until the last step, which so writes into the slot of a
# chunk copied long before and makes the thread write out the run it holds; a whole extent of the
# device, since a write into an extent may copy all of it, and the file need not start on one),
# then what the session shows. After each step a read of the snapshot's copy of the file's first block, queued
# behind the step's copies, waits until the thread has handled them. An "eio" job shuts the
# store down before its fault step.
cat >$FAULTS/job.sh <<'EOF'
fault=$1 fault_step=$2 d=$3 cow=$4 store=$5 first=$6 written=$7 data=$8
size() { stat -c %s "$cow"; }
gap=$((512 + (16 - (first + 512) % 16) % 16))
n=0
for step in "0 256" "256 $((gap - 256))" "$((gap + 16)) $((768 - gap - 16))" "768 256" "$gap 16"; do
	n=$((n + 1))
	set -- $step
	if [ $n = "$fault_step" ]; then
		size >$d/before_fault
		[ "$fault" != eio ] || xfs_io -x -c shutdown "$store" 2>>$d/job.err || echo "shutdown failed" >>$d/job.err
	fi
	dd if="$written" of="$data" bs=4096 skip=$1 seek=$1 count=$2 conv=notrunc oflag=direct 2>/dev/null ||
		echo "step $n: the origin refused a write" >>$d/job.err
	dd if="$ZSV_DEVICE" of=/dev/null bs=4096 skip=$first count=1 iflag=direct 2>/dev/null
	echo "$n $(size)" >>$d/sizes
done
zsvctl status >$d/status.out 2>&1
dd if="$ZSV_DEVICE" of=$d/snap-start bs=4096 count=256 iflag=direct 2>$d/read-start.err
echo $? >$d/read-start.rc
dd if="$ZSV_DEVICE" of=$d/snap-data bs=4096 skip=$first count=1024 iflag=direct 2>$d/read-data.err
echo $? >$d/read-data.rc
echo "end $(size)" >>$d/sizes
exit 0
EOF

# the kernel log since the case's mark, without timestamps
case_log() { dmesg | sed 's/^\[[^]]*\] //' | sed -n "/^zsv-faults: $1\$/,\$p"; }
# the backing file's size after step $1 of the clean run (0 before the first)
clean_size() { [ "$1" = 0 ] && echo 0 || awk -v n="$1" '$1 == n {print $2}' $FAULTS/clean/sizes; }

# fault_session NAME FAULT STEP STORE: make the store, run the job in a session, keep its results
# in $FAULTS/NAME. STORE: ext3 (an ext3 format mounted as ext4: block-mapped files, whose
# fallocate cannot zero a range, so zeros go through the writes too), ext4 (extents: new slots
# are zeroed by fallocate), tmpfs (SIZE bytes).
fault_session() {
	local name=$1 fault=$2 step=$3 store=$4 size=${5:-} d=$FAULTS/$1
	mkdir -p $d
	case $store in
	ext3) /usr/sbin/mke2fs -q -F -t ext3 /dev/vdb && mount -t ext4 /dev/vdb $FAULT_STORE ;;
	ext4) make_store /dev/vdb $FAULT_STORE ;;
	tmpfs) mount -t tmpfs -o size="$size" tmpfs $FAULT_STORE ;;
	esac || return 1
	dd if=/dev/urandom of=$d/written bs=1M count=4 2>/dev/null &&
		dd if=$FAULT_DATA of=$d/before bs=1M iflag=direct 2>/dev/null || return 1
	echo "zsv-faults: $name" >/dev/kmsg
	# bounded: a stop that never returns fails the case instead of the whole run
	timeout 120 zsvctl snapshot $FAULT_ORIGIN_DEV --cow $FAULT_STORE/$name.cow -- \
		sh $FAULTS/job.sh "$fault" "$step" $d $FAULT_STORE/$name.cow $FAULT_STORE "$FAULT_FIRST" $d/written $FAULT_DATA </dev/null
	echo $? >$d/zsvctl.rc
}

# stopped NAME: zsvctl ended well (so its stop succeeded) and no session is left
stopped() {
	cat $FAULTS/$1/zsvctl.rc $FAULTS/$1/job.err 2>/dev/null
	[ "$(cat $FAULTS/$1/zsvctl.rc)" = 0 ] && [ "$(zsvctl list)" = "no sessions" ]
}
# origin_holds_the_writes NAME: every step reached the origin, which holds exactly the written
# bytes on the disk (read around the page cache), and the file no step touched is as it was
origin_holds_the_writes() {
	local d=$FAULTS/$1
	! grep -q refused $d/job.err 2>/dev/null && dd if=$FAULT_DATA of=$d/after bs=1M iflag=direct 2>/dev/null &&
		cmp $d/after $d/written && sha256sum -c $FAULTS/still.sum
}
# status_error NAME TEXT: "zsvctl status", asked while the session ran, showed its error as TEXT
status_error() {
	cat $FAULTS/$1/status.out
	grep -qxF "  error:          $2" $FAULTS/$1/status.out
}
# snapshot_reads_fail NAME: both reads of the snapshot after the fault ended with an I/O error
snapshot_reads_fail() {
	local d=$FAULTS/$1 r
	for r in start data; do
		cat $d/read-$r.err
		[ "$(cat $d/read-$r.rc)" != 0 ] && grep -q 'Input/output error' $d/read-$r.err || return 1
	done
}
# fault_hit_its_write NAME STEP STORE: the writes before the fault step were all made (the
# backing file had grown as far as the clean run's), and the clean run's fault step writes. An
# ext4 store zeroes new slots by fallocate instead, which grows its file by whole slots: before
# the first step it holds the one slot of the superblock that the start's thaw rewrote.
fault_hit_its_write() {
	local before=$(cat $FAULTS/$1/before_fault) expected=$(clean_size $(($2 - 1))) after=$(clean_size $2)
	[ "$3" = ext4 ] && expected=131072
	echo "the backing file held $before bytes before step $2, expected $expected; the clean run's then grew to $after"
	[ "$before" = "$expected" ] && [ "$after" -gt "$(clean_size $(($2 - 1)))" ]
}
# write_failure_logged NAME FAULT STORE: the driver logged the failed write and the session's
# end. An I/O error is -5 from the write, or on ext4 from the fallocate zeroing a new slot; a
# short write stored a part of its bytes (0 < got < length), which is not "Out of space".
write_failure_logged() {
	local log=$FAULTS/$1/kernel.log
	case_log $1 >$log
	grep 'zsv: ERROR' $log
	grep -qxF 'zsv: ERROR: Failed to do file io!' $log || return 1
	case $2-$3 in
	eio-ext3) grep -qE '^zsv: ERROR: An error occurred while writing to file: offset [0-9]+, length [0-9]+, got -5 @ ' $log ;;
	eio-ext4) grep -qxF 'zsv: ERROR: zeroBlock: fallocate failed: -5' $log ;;
	short-tmpfs) sed -n 's/^zsv: ERROR: An error occurred while writing to file: offset [0-9]*, length \([0-9]*\), got \([0-9]*\) @ .*/\1 \2/p' \
		$log | awk '$2 > 0 && $2 < $1 {found = 1} END {exit !found}' ;;
	esac
}

# The clean run: a working session on a roomy tmpfs, its snapshot equal to the file at the
# start, nothing logged as failed, and no write after the last step's (the reads write nothing)
clean_snapshot() {
	local d=$FAULTS/clean
	cat $d/sizes
	[ "$(cat $d/read-data.rc)" = 0 ] && cmp $d/snap-data $d/before && ! case_log clean | grep 'zsv: ERROR' &&
		[ "$(awk '$1 == "end" {print $2}' $d/sizes)" = "$(clean_size 5)" ]
}
check faults/clean/session fault_session clean none 0 tmpfs 64m
check faults/clean/stopped stopped clean
check faults/clean/not_invalidated status_error clean none
check faults/clean/snapshot_is_the_start clean_snapshot
check faults/clean/origin_holds_the_writes origin_holds_the_writes clean
check faults/clean/store_unmounts umount $FAULT_STORE

# short_write_limit STEP: a tmpfs size inside the step's growth of the file in the clean run (on
# a page), so a write of that step stores only its first part
short_write_limit() {
	local from=$(clean_size $(($1 - 1))) to=$(clean_size $1)
	echo $((from + (to - from) / 2 / 4096 * 4096))
}
# fault_case NAME FAULT STEP STORE: one faulted session and its checks
fault_case() {
	local name=$1 fault=$2 step=$3 store=$4 size=""
	[ "$store" = tmpfs ] && size=$(short_write_limit $step)
	check faults/$name/session fault_session $name $fault $step $store $size
	check faults/$name/stopped stopped $name
	check faults/$name/invalidated status_error $name "FILE IO ERROR"
	check faults/$name/snapshot_reads_fail snapshot_reads_fail $name
	check faults/$name/fault_hit_its_write fault_hit_its_write $name $step $store
	check faults/$name/write_failure_logged write_failure_logged $name $fault $store
	check faults/$name/origin_holds_the_writes origin_holds_the_writes $name
	check faults/$name/store_unmounts umount $FAULT_STORE
	rm -rf $FAULTS/$name
}
#          name                            fault step store
fault_case io_error_at_the_first_write     eio   1    ext3
fault_case io_error_at_a_middle_write      eio   3    ext3
fault_case io_error_at_the_last_write      eio   5    ext3
fault_case io_error_zeroing_a_new_slot     eio   1    ext4
fault_case short_first_write               short 1    tmpfs
fault_case short_middle_write              short 3    tmpfs
fault_case short_last_write                short 5    tmpfs
check faults/origin_consistent sh -c "umount $FAULT_ORIGIN && e2fsck -fn $FAULT_ORIGIN_DEV"
check faults/module_unloads rmmod zsvdriver
check faults/module_reloads insmod /zsv/zsvdriver.ko
