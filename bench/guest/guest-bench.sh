#!/bin/sh
# guest-bench.sh: the guest's whole benchmark run (zsv.run=bench), in four phases:
#   rows:    $REPS rounds; in each every configuration takes a fresh snapshot, guest-rows.sh
#            runs the fio rows, the snapshots are dropped (so every round starts from the
#            same state);
#   memory:  one configuration at a time takes a fresh snapshot, $MEMORY_MIB MiB of random
#            4 KiB first writes are made (their writeback included), and the kernel's memory
#            is sampled during them, and read before the snapshot, once it is there, after the
#            writes and once it is gone (the driver's module loaded afresh first); and
#            $TRACKING_MIB MiB of random 4 KiB writes over the whole data file to zsv's origin
#            while only change tracking runs (a session started it and ended at once: tracking
#            outlives it, nothing copies), nothing fetched, and the same writes to the plain
#            disk (tracking-floor);
#   start/stop: each snapshot taken and dropped on an idle origin, $REPS times, and, as the
#            floor of every frozen window, a freeze and thaw of none's idle ext4;
#   backup:  `zsvctl backup` of zsv's whole origin disk while a light writer uses it, against
#            dd of the same disk frozen, both onto an ext4 of vdm.
# The results go, as a tar, onto vda for bench/run.sh to unpack.
. /zsv/bench/guest-lib.sh
mkdir -p "$R/times" "$R/memory"
uname -r >"$R/kernel"
set_up
rep=1
while [ $rep -le "$REPS" ]; do
	note "rows, round $rep"
	for c in $DM_CONFIGS; do start_dm $c rows-$rep; done
	zsv_session rows-$rep sh /zsv/bench/guest-rows.sh $rep
	for c in $DM_CONFIGS; do stop_dm $c rows-$rep; done
	rep=$((rep + 1))
done

note "memory"
MEMORY_WRITES="--rw=randwrite --bs=4k --iodepth=32 --offset=0 --size=${MEMORY_MIB}M"
TRACKING_WRITES="--rw=randwrite --bs=4k --iodepth=32 --offset=0 --size=${DATA_MIB}M --io_size=${TRACKING_MIB}M"
# the plain disk's turns, the same writes without a snapshot or tracking, are the measures' floors
for c in none tracking-floor tracking zsv $DM_CONFIGS; do
	case $c in
	tracking | zsv) rmmod zsvdriver && insmod /zsv/zsvdriver.ko ;;
	snap*) rmmod dm_snapshot && insmod /lib/modules/dm-snapshot.ko ;;
	esac
	[ $c != tracking ] || zsv_session memory-tracking true
	memory_state "$c.before"
	case $c in
	zsv)
		zsv_session memory sh -c '
			. /zsv/bench/guest-lib.sh
			memory_state zsv.started
			memory_writes zsv "$(data zsv)" $1
			memory_state zsv.after
			copied_state zsv.after zsv' sh "$MEMORY_WRITES"
		memory_state zsv.released
		;;
	none | tracking-floor | tracking)
		case $c in none) target=none writes=$MEMORY_WRITES ;; tracking-floor) target=none writes=$TRACKING_WRITES ;;
		tracking) target=zsv writes=$TRACKING_WRITES ;; esac
		memory_writes $c "$(data $target)" $writes
		memory_state "$c.after"
		;;
	*)
		start_dm $c memory
		copied_state "$c.before" $c
		memory_state "$c.started"
		memory_writes $c "$(data $c)" $MEMORY_WRITES
		memory_state "$c.after"
		copied_state "$c.after" $c
		stop_dm $c memory && memory_state "$c.released"
		;;
	esac
done

note "start and stop"
rep=1
while [ $rep -le "$REPS" ]; do
	traced "$R/times/none-trace-$rep.txt" zsv_bench freeze /mnt/none
	zsv_session $rep true
	for c in $DM_CONFIGS; do
		start_dm $c $rep
		stop_dm $c $rep
	done
	rep=$((rep + 1))
done
# what one dmsetup process costs: the device-mapper windows hold the start of some
zsv_bench elapsed dmsetup version >"$R/times/dmsetup-process.txt"

note "backup"
B=$R/backup
mkdir -p "$B" /mnt/target
mkfs.ext4 -q -F /dev/vdm && mount -t ext4 /dev/vdm /mnt/target
blockdev --getsize64 "$(origin zsv)" >"$B/device-bytes"
rep=1
while [ $rep -le $BACKUP_ROUNDS ]; do
	# the live volume's writer: 100 random 4 KiB writes a second for as long as the backup runs
	fio --name=live --filename="$(data zsv)" --ioengine=libaio --direct=1 --rw=randwrite --bs=4k \
		--rate_iops=100 --time_based --runtime=3600 --output=/dev/null &
	writer=$!
	# bounded, so that a backup that never ends cannot hold up the rest of the run
	zsv_bench elapsed timeout 300 zsvctl backup "$(origin zsv)" /mnt/target/image --cow /mnt/zstore/backup.cow \
		--state /tmp/zsvctl-state >"$B/backup-$rep.txt" 2>&1
	kill $writer
	wait $writer
	rm -f /mnt/target/image*
	zsv_bench elapsed sh -c 'fsfreeze --freeze "$1" && dd if="$2" of=/mnt/target/dd.img bs=1M conv=fsync 2>/dev/null
		r=$?; fsfreeze --unfreeze "$1"; exit $r' sh /mnt/zsv "$(origin zsv)" >"$B/dd-$rep.txt" 2>&1
	rm -f /mnt/target/dd.img
	rep=$((rep + 1))
done
dmesg >"$R/dmesg"
note "writing results"
(cd /tmp && tar cf /dev/vda results) && sync
note "done"
