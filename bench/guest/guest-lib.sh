# guest-lib.sh: what the guest's benchmark scripts share: the disks of each configuration,
# the fio wrapper, and starting and stopping each kind of snapshot. Sourced by guest-bench.sh
# and guest-rows.sh. Every configuration has its own 1 GiB virtio disks (bench/run.sh makes
# them alike). Each origin's first $VOLUME_MIB MiB hold the same ext4, made by bench/run.sh,
# with one $DATA_MIB MiB file, /data, written through: a zsvdriver session needs a mounted
# origin, so every configuration's workloads go to that file (direct IO), mounted at
# /mnt/CONFIG. Device reads (the snapshot against its origin) read the devices themselves.
#   vda results (a tar written at the end)    vdb none: origin
#   vdc zsv: origin        vdg zsv: ext4 holding the backing file
#   vdd snap16: origin     vdh snap16: COW device (dm-snapshot, persistent, default chunk)
#   vde snap4: origin      vdi snap4: COW device (dm-snapshot, persistent, 4 KiB chunk)
#   vdf thin: pool data    vdj thin: pool metadata (dm-thin, 64 KiB blocks)
#   vdk the backups' target (2 GiB)
export PATH=/zsv/bin:/bin:/sbin:/usr/bin:/usr/sbin
export DM_DISABLE_UDEV=1 # no udev in the guest: dmsetup makes the /dev/mapper nodes itself
R=/tmp/results
VOLUME_MIB=512
VOLUME_SECTORS=$((VOLUME_MIB * 2048))
DATA_MIB=448
CONFIGS="none zsv snap16 snap4 thin"
REPS=$(sed -n 's/.*zsv\.reps=\([0-9]*\).*/\1/p' /proc/cmdline)
REPS=${REPS:-3}
ZSV_BACKING=/mnt/zstore/snapshot

note() { echo "bench: $*"; }

# origin CONFIG: the device a workload writes to.
origin() {
	case $1 in
	none) echo /dev/vdb ;;
	zsv) echo /dev/vdc ;;
	snap16 | snap4 | thin) echo "/dev/mapper/$1" ;;
	esac
}

# data CONFIG: the file the workloads write and read.
data() { echo "/mnt/$1/data"; }

# snapshot CONFIG: the snapshot's device while one exists.
snapshot() {
	case $1 in
	zsv) echo "${ZSV_SNAPSHOT:-}" ;;
	snap16 | snap4 | thin) echo "/dev/mapper/$1-snap" ;;
	esac
}

# cow_device CONFIG and chunk CONFIG (sectors; 0 lets dm-snapshot choose its default, 16 KiB)
cow_device() { case $1 in snap16) echo /dev/vdh ;; snap4) echo /dev/vdi ;; esac; }
chunk() { case $1 in snap16) echo 0 ;; snap4) echo 8 ;; esac; }

# run_fio NAME DEVICE FIO-OPTIONS...: one direct-IO job, its JSON in $R/fio/NAME.json.
run_fio() {
	local name=$1 device=$2; shift 2
	mkdir -p "$R/fio"
	fio --name="$name" --filename="$device" --ioengine=libaio --direct=1 --randrepeat=1 \
		--percentile_list=50:99 --output-format=json --output="$R/fio/$name.json" "$@" ||
		note "fio $name on $device failed"
}

# set_up: the devices of every configuration without a snapshot, each origin mounted. The
# thin origin gets its file system from none's disk, so that its blocks exist in the pool
# before the snapshot.
set_up() {
	insmod /zsv/zsvdriver.ko
	mkdir -p /mnt/zstore
	mkfs.ext4 -q -F /dev/vdg && mount -t ext4 /dev/vdg /mnt/zstore
	for c in snap16:/dev/vdd snap4:/dev/vde; do
		dmsetup create "${c%%:*}-real" --table "0 $VOLUME_SECTORS linear ${c#*:} 0"
		dmsetup create "${c%%:*}" --table "0 $VOLUME_SECTORS linear /dev/mapper/${c%%:*}-real 0"
	done
	dd if=/dev/zero of=/dev/vdj bs=4096 count=1 conv=fsync 2>/dev/null
	dmsetup create pool --table "0 $(blockdev --getsz /dev/vdf) thin-pool /dev/vdj /dev/vdf 128 0"
	dmsetup message pool 0 "create_thin 0"
	dmsetup create thin --table "0 $VOLUME_SECTORS thin /dev/mapper/pool 0"
	dd if=/dev/vdb of=/dev/mapper/thin bs=1M count=$VOLUME_MIB conv=fsync 2>/dev/null
	for c in $CONFIGS; do
		mkdir -p "/mnt/$c"
		mount -t ext4 "$(origin $c)" "/mnt/$c" || note "mount $(origin $c) failed"
	done
}

# start_dm CONFIG and stop_dm CONFIG: take and drop a device-mapper snapshot the way LVM does:
# the origin is suspended while its table changes ("frozen"). Times in
# $R/times/CONFIG-{start,frozen,stop}-TAG.txt.
start_dm() {
	local c=$1 tag=$2 t=$R/times
	mkdir -p "$t"
	case $c in
	snap16 | snap4)
		dd if=/dev/zero of="$(cow_device "$c")" bs=4096 count=16 conv=fsync 2>/dev/null
		# both new tables are loaded before the suspend, as LVM preloads them
		zsv_bench elapsed sh -c '
			c=$1 t=$2 tag=$3 cow=$4 chunk=$5 size=$6
			dmsetup create "$c-snap" --notable &&
			dmsetup load "$c-snap" --table "0 $size snapshot /dev/mapper/$c-real $cow P $chunk" &&
			dmsetup load "$c" --table "0 $size snapshot-origin /dev/mapper/$c-real" &&
			zsv_bench elapsed sh -c "dmsetup suspend $c && dmsetup resume $c-snap && dmsetup resume $c" \
				>"$t/$c-frozen-$tag.txt"' \
			sh "$c" "$t" "$tag" "$(cow_device "$c")" "$(chunk "$c")" "$VOLUME_SECTORS" >"$t/$c-start-$tag.txt"
		;;
	thin)
		zsv_bench elapsed sh -c '
			t=$1 tag=$2 size=$3
			zsv_bench elapsed sh -c "dmsetup suspend thin &&
				dmsetup message pool 0 \"create_snap 1 0\" &&
				dmsetup resume thin" >"$t/thin-frozen-$tag.txt" &&
			dmsetup create thin-snap --table "0 $size thin /dev/mapper/pool 1"' \
			sh "$t" "$tag" "$VOLUME_SECTORS" >"$t/thin-start-$tag.txt"
		;;
	esac
}

stop_dm() {
	local c=$1 tag=$2 t=$R/times
	case $c in
	snap16 | snap4)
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

# memory_state NAME: the kernel's memory and slab caches now, page cache dropped first so
# that what stays is what the snapshot holds.
memory_state() {
	mkdir -p "$R/memory"
	sync
	echo 3 >/proc/sys/vm/drop_caches
	cat /proc/meminfo >"$R/memory/$1.meminfo"
	cat /proc/slabinfo >"$R/memory/$1.slabinfo"
}

# copied_state NAME CONFIG: how much the snapshot of CONFIG holds, as its own tool reports it.
copied_state() {
	mkdir -p "$R/memory"
	case $2 in
	zsv) stat -c '%b %B' "$ZSV_BACKING".cow_zsv* ;;
	snap16 | snap4) dmsetup status "$2-snap" ;;
	thin) dmsetup status pool ;;
	esac >"$R/memory/$1.copied"
}
