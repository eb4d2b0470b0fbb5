#!/bin/sh
# guest-bench.sh: the guest's whole benchmark run (zsv.run=bench), in three phases:
#   rows:    every configuration takes a snapshot, guest-rows.sh runs the fio rows, the
#            snapshots are dropped;
#   memory:  one configuration at a time takes a fresh snapshot, 128 MiB of random 4 KiB first
#            writes are copied, and the kernel's slab caches are read before and after (the
#            driver's module loaded afresh first, so that its caches start empty);
#   start/stop: each snapshot taken and dropped on an idle origin, $REPS times, and, as the
#            floor of every frozen window, a freeze and thaw of none's idle ext4;
#   backup:  `zsvctl backup` of zsv's whole origin disk while a light writer uses it, against
#            dd of the same disk frozen, both onto an ext4 of vdk, 3 rounds.
# The results go, as a tar, onto vda for bench/run.sh to unpack.
. /zsv/bench/guest-lib.sh
mkdir -p "$R/times" "$R/memory"
uname -r >"$R/kernel"
set_up
note "rows"
for c in snap16 snap4 thin; do start_dm $c rows; done
zsv_bench session "$(origin zsv)" "$ZSV_BACKING" -- sh /zsv/bench/guest-rows.sh >"$R/times/zsv-session-rows.txt"
for c in snap16 snap4 thin; do stop_dm $c rows; done
rm -f "$ZSV_BACKING".cow_zsv*

note "memory"
MEMORY_WRITES="--rw=randwrite --bs=4k --iodepth=32 --offset=0 --size=128M"
for c in zsv snap16 snap4 thin; do
	case $c in
	zsv) rmmod zsvdriver && insmod /zsv/zsvdriver.ko ;;
	snap*) rmmod dm_snapshot && insmod /lib/modules/dm-snapshot.ko ;;
	esac
	memory_state "$c.before"
	if [ $c = zsv ]; then
		zsv_bench session "$(origin zsv)" "$ZSV_BACKING" -- sh -c '
			. /zsv/bench/guest-lib.sh
			run_fio memory-writes.zsv "$(data zsv)" $1
			memory_state zsv.after
			copied_state zsv.after zsv' sh "$MEMORY_WRITES" >"$R/times/zsv-session-memory.txt"
		rm -f "$ZSV_BACKING".cow_zsv*
	else
		start_dm $c memory
		copied_state "$c.before" $c
		run_fio "memory-writes.$c" "$(data $c)" $MEMORY_WRITES
		memory_state "$c.after"
		copied_state "$c.after" $c
		stop_dm $c memory
	fi
done

note "start and stop"
rep=1
while [ $rep -le "$REPS" ]; do
	zsv_bench elapsed sh -c 'fsfreeze --freeze /mnt/none && fsfreeze --unfreeze /mnt/none' >"$R/times/none-frozen-$rep.txt"
	zsv_bench session "$(origin zsv)" "$ZSV_BACKING" -- true >"$R/times/zsv-session-$rep.txt"
	rm -f "$ZSV_BACKING".cow_zsv*
	for c in snap16 snap4 thin; do
		start_dm $c $rep
		stop_dm $c $rep
	done
	rep=$((rep + 1))
done
note "backup"
B=$R/backup
mkdir -p "$B" /mnt/target
mkfs.ext4 -q -F /dev/vdk && mount -t ext4 /dev/vdk /mnt/target
blockdev --getsize64 "$(origin zsv)" >"$B/device-bytes"
rep=1
while [ $rep -le 3 ]; do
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
