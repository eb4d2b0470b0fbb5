# guest-lib.sh: what the guest's benchmark scripts share: the disks of each configuration,
# the sizes of a run, the fio wrapper, and starting and stopping each kind of snapshot. Sourced
# by guest-bench.sh and guest-rows.sh. Every configuration has its own 1 GiB virtio disks
# (bench/run.sh makes them alike). Each origin's first $VOLUME_MIB MiB hold the same ext4, made
# by bench/run.sh, with one $DATA_MIB MiB file, /data, written through: a zsvdriver session
# needs a mounted origin, so every configuration's workloads go to that file (direct IO),
# mounted at /mnt/CONFIG. Snapshot reads read the devices where that file lies.
#   vda results (a tar written at the end)    vdb none: origin
#   vdc zsv: origin        vdh zsv: ext4 holding the backing file
#   vdd snap16: origin     vdi snap16: COW device (dm-snapshot, persistent, default chunk)
#   vde snap4: origin      vdj snap4: COW device (dm-snapshot, persistent, 4 KiB chunk)
#   vdf snapN: origin      vdk snapN: COW device (dm-snapshot, transient, default chunk)
#   vdg thin: pool data    vdl thin: pool metadata (dm-thin, 64 KiB blocks)
#   vdm the backups' target (2 GiB)
export PATH=/zsv/bin:/bin:/sbin:/usr/bin:/usr/sbin
export DM_DISABLE_UDEV=1 # no udev in the guest: dmsetup makes the /dev/mapper nodes itself
R=/tmp/results
VOLUME_MIB=512
VOLUME_SECTORS=$((VOLUME_MIB * 2048))
DATA_MIB=448
CONFIGS="none zsv snap16 snap4 snapN thin"
DM_CONFIGS="snap16 snap4 snapN thin"
REPS=$(sed -n 's/.*zsv\.reps=\([0-9]*\).*/\1/p' /proc/cmdline)
REPS=${REPS:-3}
ZSV_BACKING=/mnt/zstore/snapshot
# The sizes of a round (MiB of the data file) grow with zsv.scale, 1 to 4 (the default; 1 only
# checks that the scripts work). The file's regions: dense first writes at qd1 and qd32
# (every 4 KiB block of the region), sparse first writes at qd1 and qd32 (one 4 KiB block in
# each 64 KiB), sequential first writes; the rest of the file is never written.
SCALE=$(sed -n 's/.*zsv\.scale=\([1-4]\).*/\1/p' /proc/cmdline)
SCALE=${SCALE:-4}
FIRST_MIB=$((4 * SCALE)) SPARSE_MIB=$((16 * SCALE)) SEQUENTIAL_MIB=$((12 * SCALE)) UNTOUCHED_MIB=$((32 * SCALE))
READ_SECONDS=$((SCALE < 3 ? SCALE : 3)) MEMORY_MIB=$((32 * SCALE)) TRACKING_MIB=$((256 * SCALE)) BACKUP_ROUNDS=$((SCALE < 4 ? 1 : 3))
SPARSE_AT=$((2 * FIRST_MIB))
SEQUENTIAL_AT=$((SPARSE_AT + 2 * SPARSE_MIB))
UNTOUCHED_AT=256 # past what any job writes, and past the random reads' [0,256) MiB
note() { echo "bench: $*"; }

# origin CONFIG: the device a workload writes to.
origin() {
	case $1 in
	none) echo /dev/vdb ;;
	zsv) echo /dev/vdc ;;
	*) echo "/dev/mapper/$1" ;;
	esac
}

# data CONFIG: the file the workloads write and read.
data() { echo "/mnt/$1/data"; }

# snapshot CONFIG: the snapshot's device while one exists.
snapshot() {
	case $1 in
	zsv) echo "${ZSV_SNAPSHOT:-}" ;;
	*) echo "/dev/mapper/$1-snap" ;;
	esac
}

# disks CONFIG: the disks that are CONFIG's own, as ROLE:NAME (the origin, the store, the thin
# pool's data and metadata), whose I/O each job of CONFIG counts
disks() {
	case $1 in
	none) echo origin:vdb ;;
	zsv) echo origin:vdc store:vdh ;;
	snap16) echo origin:vdd store:vdi ;;
	snap4) echo origin:vde store:vdj ;;
	snapN) echo origin:vdf store:vdk ;;
	thin) echo data:vdg metadata:vdl ;;
	esac
}

# disk_reading CONFIG: CONFIG's disks' lines of /proc/diskstats, each after its role
disk_reading() {
	awk -v disks="$(disks "$1")" 'BEGIN {
		n = split(disks, d, " ")
		for (i = 1; i <= n; i++) { split(d[i], pair, ":"); role[pair[2]] = pair[1] } }
		$3 in role { print role[$3], $0 }' /proc/diskstats
}

# disk_names CONFIG: the names of CONFIG's disks
disk_names() {
	local d
	for d in $(disks "$1"); do echo "${d#*:}"; done
}

# cow_device CONFIG, chunk CONFIG (sectors; 0 lets a persistent store choose its default,
# 16 KiB; a transient one needs it given) and
# persistence CONFIG (P: the store survives a reboot; N: transient, as zsvdriver's backing
# file is, which no reboot keeps)
cow_device() { case $1 in snap16) echo /dev/vdi ;; snap4) echo /dev/vdj ;; snapN) echo /dev/vdk ;; esac; }
chunk() { case $1 in snap4) echo 8 ;; snapN) echo 32 ;; *) echo 0 ;; esac; }
persistence() { case $1 in snapN) echo N ;; *) echo P ;; esac; }

# clean [DISK...]: nothing dirty left anywhere, and nothing in flight on the DISKs (the store's
# writeback of a job is part of the job).
clean() { zsv_bench clean "$@" >/dev/null || note "the page cache did not come clean"; }

# cold: every cache dropped (the page cache of the devices and of zsvdriver's backing file)
cold() {
	clean
	echo 3 >/proc/sys/vm/drop_caches
}

# run_fio NAME DEVICE FIO-OPTIONS...: one direct-IO job, its JSON in $R/fio/NAME.json, in
# $R/fio/NAME.clean the time after fio's end until the page cache was clean again and the
# configuration's disks idle (a store's copies are counted until they are on its disk), and in
# $R/fio/NAME.cpu the guest's CPU times (/proc/stat's cpu line) as the job's I/O starts and
# as it ends (fio's start and exit left out; fio sends the output of these commands to files
# of its own, hence the shells), and in $R/fio/NAME.disks the readings of the configuration's
# disks (NAME is JOB.CONFIG.ROUND) after the clean before the job and after the one that ends
# it, so that the store's writeback is counted too. DEVICE empty: the options
# name it (a replayed log).
run_fio() {
	local name=$1 device=$2 config
	shift 2
	config=${name#*.}
	config=${config%.*}
	mkdir -p "$R/fio"
	clean $(disk_names "$config")
	rm -f "$R/fio/$name.cpu"
	disk_reading "$config" >"$R/fio/$name.disks"
	fio --name="$name" ${device:+--filename="$device"} --ioengine=libaio --direct=1 --randrepeat=1 \
		--exec_prerun="sh -c 'head -n 1 /proc/stat >$R/fio/$name.cpu'" \
		--exec_postrun="sh -c 'head -n 1 /proc/stat >>$R/fio/$name.cpu'" \
		--percentile_list=50:99 --output-format=json --output="$R/fio/$name.json" "$@" ||
		note "fio $name on $device failed"
	zsv_bench clean $(disk_names "$config") >"$R/fio/$name.clean"
	disk_reading "$config" >>"$R/fio/$name.disks"
}

# sparse_writes FILE AT MIB: a fio log of one 4 KiB write in each 64 KiB of [AT, AT + MIB)
# MiB of FILE, at a random block of it, the extents in a random order (fio's own random
# offsets cannot be aligned without giving up that each block comes once). The same every
# round and for every configuration.
sparse_writes() {
	awk -v f="$1" -v at="$2" -v n=$(($3 * 16)) 'BEGIN {
		srand(1); print "fio version 2 iolog"; print f " add"; print f " open"
		for (i = 0; i < n; i++) o[i] = i
		for (i = n - 1; i > 0; i--) { j = int(rand() * (i + 1)); t = o[i]; o[i] = o[j]; o[j] = t }
		for (i = 0; i < n; i++) printf "%s write %.0f 4096\n", f, at * 1048576 + o[i] * 65536 + int(rand() * 16) * 4096
		print f " close" }'
}

# set_up: the devices of every configuration without a snapshot, each origin mounted. The
# thin origin gets its file system from none's disk, so that its blocks exist in the pool
# before the snapshot.
set_up() {
	insmod /zsv/zsvdriver.ko
	mkdir -p /mnt/zstore
	# initialised at once, so that no lazy initialisation writes to the store's disk during the jobs
	mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 /dev/vdh && mount -t ext4 /dev/vdh /mnt/zstore
	for c in snap16:/dev/vdd snap4:/dev/vde snapN:/dev/vdf; do
		dmsetup create "${c%%:*}-real" --table "0 $VOLUME_SECTORS linear ${c#*:} 0"
		dmsetup create "${c%%:*}" --table "0 $VOLUME_SECTORS linear /dev/mapper/${c%%:*}-real 0"
	done
	dd if=/dev/zero of=/dev/vdl bs=4096 count=1 conv=fsync 2>/dev/null
	dmsetup create pool --table "0 $(blockdev --getsz /dev/vdg) thin-pool /dev/vdl /dev/vdg 128 0"
	dmsetup message pool 0 "create_thin 0"
	dmsetup create thin --table "0 $VOLUME_SECTORS thin /dev/mapper/pool 0"
	dd if=/dev/vdb of=/dev/mapper/thin bs=1M count=$VOLUME_MIB conv=fsync 2>/dev/null
	for c in $CONFIGS; do
		mkdir -p "/mnt/$c"
		mount -t ext4 "$(origin $c)" "/mnt/$c" || note "mount $(origin $c) failed"
	done
	freeze_probes
}

# freeze_probes: trace events at the entry and return of the kernel's file system freeze and
# thaw, so that every configuration's frozen window is timed the same way, on the tracer's fine
# clock: freeze_super and thaw_super for the freeze ioctl, fs_bdev_freeze and fs_bdev_thaw for
# a block device's freeze (dm's suspend and zsvdriver's start alike; freeze_super may be
# inlined there).
TRACING=/sys/kernel/tracing
freeze_probes() {
	local f
	mount -t tracefs tracefs $TRACING 2>/dev/null
	for f in freeze_super:freeze thaw_super:thaw fs_bdev_freeze:bdev_freeze fs_bdev_thaw:bdev_thaw; do
		echo "p:zsvb/${f#*:}_in ${f%:*}" >>$TRACING/kprobe_events &&
			echo "r:zsvb/${f#*:}_out ${f%:*}" >>$TRACING/kprobe_events || note "no probe on ${f%:*}"
	done
	echo 1 >$TRACING/events/zsvb/enable || note "no freeze probes: the frozen windows are not timed"
}

# traced FILE COMMAND...: run COMMAND with the trace emptied first; the freeze events it
# caused go to FILE.
traced() {
	local file=$1 rc=0
	shift
	: >$TRACING/trace
	"$@" || rc=$?
	cat $TRACING/trace >"$file"
	return $rc
}

# start_dm CONFIG TAG and stop_dm CONFIG TAG: take and drop a device-mapper snapshot the way
# LVM does: the origin is suspended (its file system frozen) while its table changes. Times in
# $R/times/CONFIG-{start,stop}-TAG.txt, the freeze events in $R/times/CONFIG-trace-TAG.txt.
start_dm() {
	local c=$1 tag=$2 t=$R/times
	mkdir -p "$t"
	case $c in
	snap*)
		dd if=/dev/zero of="$(cow_device "$c")" bs=4096 count=16 conv=fsync 2>/dev/null
		# both new tables are loaded before the suspend, as LVM preloads them
		traced "$t/$c-trace-$tag.txt" zsv_bench elapsed sh -c '
			c=$1 cow=$2 persistence=$3 chunk=$4 size=$5
			dmsetup create "$c-snap" --notable &&
			dmsetup load "$c-snap" --table "0 $size snapshot /dev/mapper/$c-real $cow $persistence $chunk" &&
			dmsetup load "$c" --table "0 $size snapshot-origin /dev/mapper/$c-real" &&
			dmsetup suspend "$c" && dmsetup resume "$c-snap" && dmsetup resume "$c"' \
			sh "$c" "$(cow_device "$c")" "$(persistence "$c")" "$(chunk "$c")" "$VOLUME_SECTORS" >"$t/$c-start-$tag.txt"
		;;
	thin)
		traced "$t/thin-trace-$tag.txt" zsv_bench elapsed sh -c '
			dmsetup suspend thin && dmsetup message pool 0 "create_snap 1 0" && dmsetup resume thin &&
			dmsetup create thin-snap --table "0 $1 thin /dev/mapper/pool 1"' \
			sh "$VOLUME_SECTORS" >"$t/thin-start-$tag.txt"
		;;
	esac
}

stop_dm() {
	local c=$1 tag=$2 t=$R/times
	case $c in
	snap*)
		zsv_bench elapsed sh -c '
			c=$1 size=$2
			dmsetup suspend "$c" &&
			dmsetup load "$c" --table "0 $size linear /dev/mapper/$c-real 0" &&
			dmsetup resume "$c" && dmsetup remove "$c-snap"' \
			sh "$c" "$VOLUME_SECTORS" >"$t/$c-stop-$tag.txt"
		;;
	thin)
		zsv_bench elapsed sh -c 'dmsetup remove thin-snap && dmsetup message pool 0 "delete 1"' \
			>"$t/thin-stop-$tag.txt"
		;;
	esac
}

# zsv_session TAG COMMAND...: run COMMAND as the child of a zsvdriver session on zsv's origin
# (timing lines in $R/times/zsv-session-TAG.txt, the freeze events in zsv-trace-TAG.txt), and
# remove the backing file after.
zsv_session() {
	local tag=$1
	shift
	traced "$R/times/zsv-trace-$tag.txt" zsv_bench session "$(origin zsv)" "$ZSV_BACKING" -- "$@" \
		>"$R/times/zsv-session-$tag.txt"
	rm -f "$ZSV_BACKING".cow_zsv*
}

# memory_writes NAME FILE FIO-OPTIONS...: the memory phase's writes to FILE, the kernel's memory
# sampled during them (in $R/memory/NAME.kernel).
memory_writes() {
	local name=$1 file=$2
	shift 2
	zsv_bench kernel-memory sh -c '. /zsv/bench/guest-lib.sh; run_fio "$@"' sh "memory-writes.$name" "$file" "$@" \
		>"$R/memory/$name.kernel"
}

# memory_state NAME: the kernel's memory and slab caches now, page cache dropped first so
# that what stays is what the snapshot holds.
memory_state() {
	mkdir -p "$R/memory"
	cold
	cat /proc/meminfo >"$R/memory/$1.meminfo"
	cat /proc/slabinfo >"$R/memory/$1.slabinfo"
	cat /proc/zoneinfo >"$R/memory/$1.zoneinfo" # the per-CPU free lists, which meminfo counts as used
}

# copied_state NAME CONFIG: how much the snapshot of CONFIG holds, as its own tool reports it.
copied_state() {
	mkdir -p "$R/memory"
	case $2 in
	zsv) stat -c '%b %B' "$ZSV_BACKING".cow_zsv* ;;
	snap*) dmsetup status "$2-snap" ;;
	thin) dmsetup status pool ;;
	esac >"$R/memory/$1.copied"
}
