#!/bin/bash
# run.sh: the guest benchmarks, zsvdriver against device-mapper snapshots in one guest and one
# run: the results in bench/results.json, and from them bench/RESULTS.md and the README's
# benchmark table (bench/guest/report.py).
#
#   bench/run.sh [--quick]   (as root; ZSV_VM_DIR as for vm/, ZSV_BENCH_REPS rounds, 5 by default,
#                            ZSV_BENCH_SCALE 1 to 4 the size of the jobs, 4 by default)
#
# --quick: 1 round (ZSV_BENCH_REPS still counts) of the smallest jobs, to check the scripts;
# its results go to the output folder only, never over the published ones.
#
# It prepares the guest as vm/ does (in the folders of ZSV_VM_TAG, "bench" by default, so a
# test run's disks stay apart), adds the benchmark scripts and bench/guest/zsv_bench.cpp to
# the image, boots the guest with one set of equal 1 GiB virtio disks per configuration
# (raw, cache=none, the same I/O settings for all), lets bench/guest/guest-bench.sh run
# every job in the guest and turns its results into the report. Not part of the tests.
set -euo pipefail
export ZSV_VM_TAG=${ZSV_VM_TAG:-bench}
BENCH=$(cd "$(dirname "$0")" && pwd)
. "$BENCH/../vm/lib.sh"
. "$REPO/vm/qemu.sh"
QUICK=0
[ "${1:-}" != --quick ] || QUICK=1
REPS=${ZSV_BENCH_REPS:-$((QUICK ? 1 : 5))}
SCALE=$((QUICK ? 1 : ${ZSV_BENCH_SCALE:-4}))

bash "$REPO/vm/prepare.sh"

step "bench: guest program and image"
mkdir -p "$BUILD/bench"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -pthread -I"$REPO" \
	"$BENCH/guest/zsv_bench.cpp" -o "$BUILD/bench/zsv_bench"
IMAGE=$OUT/bench-image
rm -rf "$IMAGE"
mkdir -p "$IMAGE/zsv/bin" "$IMAGE/zsv/bench"
strip -o "$IMAGE/zsv/bin/zsv_bench" "$BUILD/bench/zsv_bench"
cp "$BENCH"/guest/guest-*.sh "$IMAGE/zsv/bench/"
# the kernel unpacks concatenated archives in order: these files join the test image's
(cd "$IMAGE" && find . | cpio -o -H newc --quiet | gzip -1) | cat "$OUT/initramfs.cpio.gz" - >"$OUT/initramfs-bench.cpio.gz"

step "bench: disks"
DISKS=$OUT/bench-disks
mkdir -p "$DISKS"
# origins hold data, so that reading an origin's old blocks reads a disk, not a hole: random
# bytes, and over their first 512 MiB an ext4 (no lazy initialisation, which would write in
# the background) with one 448 MiB file, the workloads' target (bench/guest/guest-lib.sh)
[ -s "$DISKS/fill.img" ] || head -c 1G /dev/urandom >"$DISKS/fill.img"
rm -rf "$DISKS/fs-root" "$DISKS/fs.img"
mkdir -p "$DISKS/fs-root"
head -c 448M "$DISKS/fill.img" >"$DISKS/fs-root/data"
in_root mke2fs -q -F -t ext4 -b 4096 -E lazy_itable_init=0,lazy_journal_init=0,root_owner=0:0 \
	-d "/zsv/${DISKS#"$VM_DIR"/}/fs-root" "/zsv/${DISKS#"$VM_DIR"/}/fs.img" 131072 </dev/null
rm -rf "$DISKS/fs-root"
# every run makes its disks afresh: they go when it ends (14 GiB), the random fill stays
images=("$DISKS/fs.img")
trap 'rm -f "${images[@]}"' EXIT
drives=()
for d in results none-origin zsv-origin snap16-origin snap4-origin snapN-origin thin-data \
	zsv-store snap16-cow snap4-cow snapN-cow thin-metadata backup-target; do
	f=$DISKS/$d.img
	images+=("$f")
	rm -f "$f"
	case $d in
	results) truncate -s 64M "$f" ;;
	*-origin) cp "$DISKS/fill.img" "$f" && dd if="$DISKS/fs.img" of="$f" bs=1M conv=notrunc status=none ;;
	thin-data) cp "$DISKS/fill.img" "$f" ;;
	backup-target) fallocate -l 2G "$f" ;;
	*) fallocate -l 1G "$f" ;;
	esac
	drives+=(-drive "file=$f,if=virtio,format=raw,cache=none,aio=threads")
done

step "bench: booting the guest ($REPS rounds, scale $SCALE)"
LOG=$OUT/console-bench.log
started=$(date +%s) load_before=$(cut -d" " -f1-3 /proc/loadavg)
boot_guest "$LOG" 2048 "${ZSV_TIMEOUT:-3600}" "$OUT/initramfs-bench.cpio.gz" \
	"zsv.run=bench zsv.reps=$REPS zsv.scale=$SCALE" "${drives[@]}" || exit 1
grep '^VM-BENCH: ' "$LOG" | sed 's/^VM-BENCH: //' >&2
# a complaint is published with the results, not hidden by dropping them: on a starved host
# the guest's watchdogs can fire without any fault of the code measured
COMPLAINTS=$OUT/complaints-bench.log
if console_complaints "$LOG" "$COMPLAINTS"; then
	cat "$COMPLAINTS" >&2
	echo "bench: the guest's kernel complained (RESULTS.md says so too); console: $LOG" >&2
fi

RESULTS=$OUT/bench-results
rm -rf "$RESULTS"
mkdir -p "$RESULTS"
tar xf "$DISKS/results.img" -C "$RESULTS"
# a quick run's report stays in the output folder
PUBLISH=$BENCH README=$REPO/README.md
if ((QUICK)); then
	PUBLISH=$RESULTS README=$RESULTS/README.md
	cp "$REPO/README.md" "$README"
fi
accel=$(qemu_accel)
python3 "$BENCH/guest/report.py" collect "$RESULTS/results" "$PUBLISH/results.json" \
	--accel "$([[ $accel == *kvm* ]] && echo KVM || echo TCG)" --qemu "$(qemu-system-x86_64 --version | head -n1)" \
	--cpu "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n1)" --host-cpus "$(nproc)" \
	--load "$load_before / $(cut -d" " -f1-3 /proc/loadavg)" \
	--minutes "$(( ($(date +%s) - started + 59) / 60 ))" --reps "$REPS" --quick "$QUICK" --scale "$SCALE" \
	--complaints "$COMPLAINTS"
python3 "$BENCH/guest/report.py" publish "$PUBLISH/results.json" "$PUBLISH/RESULTS.md" "$README"
step "bench: wrote $PUBLISH/results.json, $PUBLISH/RESULTS.md and the table in $README"
