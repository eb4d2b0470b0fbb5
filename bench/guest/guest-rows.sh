#!/bin/sh
# guest-rows.sh: the fio rows, run while every configuration holds a snapshot (the zsvdriver
# session's snapshot device is in $ZSV_SNAPSHOT: this script runs as the session's child).
# Repetitions go round all configurations row by row, each round in a rotated order, so that
# a slow spell of the host falls on every configuration alike. Every round writes regions of
# each origin's data file that no round wrote before (the first writes' regions are then
# rewritten): first writes at qd1 16 MiB a round from 0, at qd32 16 MiB a round after all the
# qd1 regions, the sequential writes 48 MiB a round after those; so 5 rounds fit the file.
# Random reads cover [0,256) MiB of the file, the sequential reads [0,256) MiB of the devices
# (the file system, partly copied) and, on the whole disks, [512,768) MiB (past the file
# system: never copied).
. /zsv/bench/guest-lib.sh
READ_SECONDS=${READ_SECONDS:-3}
FIRST_MIB=16
SEQUENTIAL_MIB=48
if [ $((REPS * (2 * FIRST_MIB + SEQUENTIAL_MIB))) -gt "$DATA_MIB" ]; then
	note "$REPS rounds do not fit the $DATA_MIB MiB data file"
	exit 1
fi

# rotated N: the configurations, starting with the Nth
rotated() {
	local n=$1 first="" rest="" i=0 c
	for c in $CONFIGS; do
		if [ $i -lt $((n % 5)) ]; then rest="$rest $c"; else first="$first $c"; fi
		i=$((i + 1))
	done
	echo $first $rest
}

rep=1
while [ $rep -le "$REPS" ]; do
	order=$(rotated $((rep - 1)))
	note "round $rep: $order"
	qd1_region="--offset=$(((rep - 1) * FIRST_MIB))M --size=${FIRST_MIB}M"
	qd32_region="--offset=$(((REPS + rep - 1) * FIRST_MIB))M --size=${FIRST_MIB}M"
	for row in first-write rewrite; do
		for c in $order; do
			run_fio "$row-qd1.$c.$rep" "$(data $c)" --rw=randwrite --bs=4k --iodepth=1 $qd1_region
		done
		for c in $order; do
			run_fio "$row-qd32.$c.$rep" "$(data $c)" --rw=randwrite --bs=4k --iodepth=32 $qd32_region
		done
	done
	for qd in 1 32; do
		for c in $order; do
			run_fio "origin-read-qd$qd.$c.$rep" "$(data $c)" --rw=randread --bs=4k --iodepth=$qd \
				--offset=0 --size=256M --time_based --runtime=$READ_SECONDS
		done
	done
	# [0,256) MiB holds the file system with what the rounds copied. The whole disks of none
	# and zsv go on past the file system's end, where nothing is ever copied: [512,768) MiB
	# (the device-mapper volumes end with their file systems).
	for region in :0 -untouched:512; do
		for c in $order; do
			case $region$c in -untouched*snap* | -untouched*thin) continue ;; esac
			run_fio "seq-read-origin${region%:*}.$c.$rep" "$(origin $c)" --rw=read --bs=1M --iodepth=4 \
				--offset=${region#*:}M --size=256M
			[ "$c" = none ] ||
				run_fio "seq-read-snapshot${region%:*}.$c.$rep" "$(snapshot $c)" --rw=read --bs=1M --iodepth=4 \
					--offset=${region#*:}M --size=256M
		done
	done
	for c in $order; do
		run_fio "seq-write.$c.$rep" "$(data $c)" --rw=write --bs=1M --iodepth=4 \
			--offset=$((2 * REPS * FIRST_MIB + (rep - 1) * SEQUENTIAL_MIB))M --size=${SEQUENTIAL_MIB}M
	done
	rep=$((rep + 1))
done
