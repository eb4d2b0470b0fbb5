#!/bin/sh
# guest-rows.sh ROUND: one round of the fio rows, run while every configuration holds a fresh
# snapshot (the zsvdriver session's snapshot device is in $ZSV_SNAPSHOT: this script runs as
# the session's child). guest-bench.sh takes new snapshots for every round, so that each round
# measures the same state: the same regions first written, the same share copied. Each round
# goes round the configurations in a rotated order, so that a slow spell of the host falls on
# every configuration alike. The regions of the data file are those of guest-lib.sh; the
# sequential reads read the devices where the dense first writes copied every block (in random
# order) and where nothing was written, with every cache dropped before each read.
. /zsv/bench/guest-lib.sh
rep=$1

# rotated N: the configurations, starting with the Nth
rotated() {
	local n=$1 first="" rest="" i=0 c
	for c in $CONFIGS; do
		if [ $i -lt $((n % 6)) ]; then rest="$rest $c"; else first="$first $c"; fi
		i=$((i + 1))
	done
	echo $first $rest
}

# device_region CONFIG AT MIB: fio's options for the MIB MiB of CONFIG's devices where its data
# file holds [AT, AT + MIB) MiB (the same ext4 everywhere, so the same place in practice)
device_region() {
	local first last
	first=$(zsv_bench physical "$(data $1)" "$2") && last=$(zsv_bench physical "$(data $1)" $(($2 + $3 - 1))) ||
		return 1
	[ $((last - first)) -eq $((($3 - 1) << 20)) ] || note "$1's data file is not contiguous over those $3 MiB" >&2
	echo "--offset=$first --size=$3M"
}

order=$(rotated $((rep - 1)))
note "round $rep: $order"
dense_qd1="--offset=0 --size=${FIRST_MIB}M"
dense_qd32="--offset=${FIRST_MIB}M --size=${FIRST_MIB}M"
for row in first-write rewrite; do
	for c in $order; do run_fio "$row-qd1.$c.$rep" "$(data $c)" --rw=randwrite --bs=4k --iodepth=1 $dense_qd1; done
	for c in $order; do run_fio "$row-qd32.$c.$rep" "$(data $c)" --rw=randwrite --bs=4k --iodepth=32 $dense_qd32; done
	[ $row = rewrite ] && continue
	for qd in 1 32; do
		at=$((SPARSE_AT + (qd / 32) * SPARSE_MIB))
		for c in $order; do
			sparse_writes "$(data $c)" $at $SPARSE_MIB >/tmp/sparse.log
			run_fio "first-write-sparse-qd$qd.$c.$rep" "" --read_iolog=/tmp/sparse.log --replay_no_stall=1 \
				--iodepth=$qd
		done
	done
done
for qd in 1 32; do
	for c in $order; do
		run_fio "origin-read-qd$qd.$c.$rep" "$(data $c)" --rw=randread --bs=4k --iodepth=$qd \
			--offset=0 --size=256M --time_based --runtime=$READ_SECONDS
	done
done
for region in copied:0:$((2 * FIRST_MIB)) untouched:$UNTOUCHED_AT:$UNTOUCHED_MIB; do
	name=${region%%:*} at=${region#*:}
	for c in $order; do
		where=$(device_region $c ${at%:*} ${at#*:}) || { note "no place of $c's data file at ${at%:*} MiB"; continue; }
		cold
		run_fio "seq-read-origin-$name.$c.$rep" "$(origin $c)" --rw=read --bs=1M --iodepth=4 $where
		[ "$c" = none ] && continue
		cold
		run_fio "seq-read-snapshot-$name.$c.$rep" "$(snapshot $c)" --rw=read --bs=1M --iodepth=4 $where
	done
done
for c in $order; do
	run_fio "seq-write.$c.$rep" "$(data $c)" --rw=write --bs=1M --iodepth=4 \
		--offset=${SEQUENTIAL_AT}M --size=${SEQUENTIAL_MIB}M
done
