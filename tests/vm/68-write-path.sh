# 68-write-path.sh (guest test): origin writes as users' disks see them, under "zsvctl snapshot"
# of an ext4 partition (vda1) of 1 KiB blocks: direct writes through the whole disk (vda) across
# the partition's start (over its first block, which ext4 never writes, so that only this write
# can have preserved it) and its end, fstrim of files removed after the start, and blkdiscard
# --zeroout over a removed file's blocks. The snapshot must still hold the partition's first
# block as it was, pass fsck and hold every file as it was. Then the memory bound: a long run of
# first writes on an ext4 (vda2) while the backing file's device (a dm-delay target on vdc, with
# little dirty page cache allowed) is slow; the kernel memory the run holds, outside the page
# cache, stays under a fixed figure. Runs on a freshly loaded driver, after the cases that use
# the live-volume test's partitions: it replaces the partition table.
WP=/tmp/write-path
WP_ORIGIN=/mnt/wp-origin
WP_STORE=/mnt/wp-store
WP_SNAP=/mnt/wp-snap
rm -rf $WP && mkdir -p $WP $WP_ORIGIN $WP_STORE $WP_SNAP
# vda1: 64 MiB from sector 2048 (1 MiB); vda2 after it
WP_P1_START=2048
WP_P1_SECTORS=131072
check write-path/reload_driver reload_driver
check write-path/partitions partition /dev/vda dos 64MiB 256MiB
# the store holds the backing files: fstrim discards every free block, each preserved first
check write-path/store make_store /dev/vdc $WP_STORE

# origin: files kept, one to trim and one to zero out (its first extent, in sectors of vda1,
# noted: how many extents ext4 gives it depends on writeback's timing), and the partition's
# first block
wp_origin() {
	make_ext4 -b 1024 /dev/vda1 && mount -t ext4 -o noatime,lazytime /dev/vda1 $WP_ORIGIN &&
		dd if=/dev/vda1 of=$WP/first.block bs=1024 count=1 2>/dev/null || return 1
	local f
	for f in kept trimmed zeroed; do
		dd if=/dev/urandom of=$WP_ORIGIN/$f bs=1M count=8 2>/dev/null || return 1
	done
	sync && (cd $WP_ORIGIN && sha256sum kept trimmed zeroed) >$WP/sums &&
		xfs_io -r -c fiemap $WP_ORIGIN/zeroed >$WP/fiemap.out || return 1
	sed -n 's/^[[:space:]]*0: \[0\.\.[0-9]*\]: \([0-9]*\)\.\.\([0-9]*\)$/\1 \2/p' $WP/fiemap.out >$WP/zeroed.extent
	[ -s $WP/zeroed.extent ] || { echo "no first extent in the fiemap of the file to zero out:"; cat $WP/fiemap.out; return 1; }
}
check write-path/origin wp_origin

# The job inside the session; what went wrong goes to job.err.
cat >$WP/job.sh <<'EOF'
wp=$1 origin=$2 p1_start=$3 p1_sectors=$4 snap=$5
fail() { echo "$*" >>$wp/job.err; }
# direct writes through the whole disk, one bio each: from 4 KiB before the partition over its
# first sector, and 8 KiB from its last 4 KiB on
xfs_io -d -c "pwrite -q -S 0x5a $(((p1_start - 8) * 512)) 4608" /dev/vda || fail "the write across the partition's start failed"
xfs_io -d -c "pwrite -q -S 0x5a $(((p1_start + p1_sectors - 8) * 512)) 8192" /dev/vda ||
	fail "the write across the partition's end failed"
rm $origin/trimmed && sync && /usr/sbin/fstrim $origin || fail "fstrim failed"
read first last <$wp/zeroed.extent
rm $origin/zeroed && sync &&
	/usr/sbin/blkdiscard -f --zeroout -o $((first * 512)) -l $(((last - first + 1) * 512)) /dev/vda1 ||
	fail "blkdiscard --zeroout failed"
dd if="$ZSV_DEVICE" bs=1024 count=1 2>/dev/null | cmp -s - $wp/first.block ||
	fail "the snapshot's first block is not the partition's at the start"
e2fsck -fn "$ZSV_DEVICE" >$wp/fsck.out 2>&1 || fail "fsck of the snapshot: $(tail -n 5 $wp/fsck.out)"
mount -t ext4 -o ro,noload "$ZSV_DEVICE" $snap || fail "the snapshot does not mount"
(cd $snap && sha256sum -c $wp/sums) >$wp/sums.out 2>&1 || fail "the snapshot's files differ: $(cat $wp/sums.out)"
umount $snap
EOF
wp_session() {
	rm -f $WP/job.err
	zsvctl snapshot /dev/vda1 --cow $WP_STORE/cow -- sh $WP/job.sh $WP $WP_ORIGIN $WP_P1_START $WP_P1_SECTORS $WP_SNAP ||
		echo "zsvctl snapshot failed" >>$WP/job.err
	[ ! -s $WP/job.err ] || { cat $WP/job.err; return 1; }
}
check write-path/edges_discards_and_zeroes_keep_the_snapshot wp_session
check write-path/origin_cleanup umount $WP_ORIGIN

# The memory bound. The store is slow: every write to it waits 200 ms, and the lent thread's
# writes of the backing file may keep only 4 MiB dirty, so it falls behind a writer of first
# writes. Kernel memory outside the page cache is sampled while 192 MiB are rewritten.
WP_LOAD_MIB=192
WP_BOUND_MIB=64
wp_slow_store() {
	rm -f $WP_STORE/cow && umount $WP_STORE &&
		dmsetup create wp-slow --table "0 $(blockdev --getsz /dev/vdc) delay /dev/vdc 0 0 /dev/vdc 0 200" &&
		dmsetup mknodes wp-slow && make_store /dev/mapper/wp-slow $WP_STORE &&
		new_volume ext4 /dev/vda2 $WP_ORIGIN noatime,lazytime &&
		dd if=/dev/urandom of=$WP_ORIGIN/load bs=1M count=$WP_LOAD_MIB 2>/dev/null && sync &&
		cat /proc/sys/vm/dirty_ratio /proc/sys/vm/dirty_background_ratio >$WP/dirty.saved &&
		echo 4194304 >/proc/sys/vm/dirty_bytes && echo 1048576 >/proc/sys/vm/dirty_background_bytes
}
check write-path/slow_store wp_slow_store
cat >$WP/load.sh <<'EOF'
wp=$1 file=$2 mib=$3
# KiB in use outside the page cache (anonymous memory, slab, and pages drivers hold)
used() { awk '/^(MemTotal|MemFree|Buffers|Cached|SwapCached):/ {v[$1] = $2}
	END {print v["MemTotal:"] - v["MemFree:"] - v["Buffers:"] - v["Cached:"] - v["SwapCached:"]}' /proc/meminfo; }
used >$wp/baseline
dd if=/dev/zero of=$file bs=1M count=$mib conv=notrunc oflag=direct 2>/dev/null &
writer=$!
while kill -0 $writer 2>/dev/null; do used >>$wp/samples; sleep 0.2; done
wait $writer || echo "the load's writes failed" >>$wp/job.err
EOF
wp_bounded_load() {
	rm -f $WP/job.err $WP/samples
	zsvctl snapshot /dev/vda2 --cow $WP_STORE/cow -- sh $WP/load.sh $WP $WP_ORIGIN/load $WP_LOAD_MIB ||
		echo "zsvctl snapshot failed" >>$WP/job.err
	[ ! -s $WP/job.err ] || { cat $WP/job.err; return 1; }
	awk -v bound=$((WP_BOUND_MIB * 1024)) -v base="$(cat $WP/baseline)" '
		{ if ($1 > peak) peak = $1; n++ }
		END { printf "%d samples, peak %d KiB over a baseline of %d KiB (bound %d KiB)\n", n, peak - base, base, bound
		      exit !(n > 0 && peak - base <= bound) }' $WP/samples
}
check write-path/first_writes_on_a_slow_store_hold_bounded_memory wp_bounded_load
say "DETAIL: write-path memory: $(awk -v base="$(cat $WP/baseline 2>/dev/null)" '{ if ($1 > p) p = $1; n++ }
	END { printf "%d KiB peak over the baseline in %d samples of %d MiB of first writes\n", p - base, n, '$WP_LOAD_MIB' }' \
	$WP/samples 2>/dev/null)"
wp_cleanup() {
	local ok=0 ratio bg
	if [ -s $WP/dirty.saved ]; then
		{ read ratio && read bg; } <$WP/dirty.saved
		echo "$ratio" >/proc/sys/vm/dirty_ratio && echo "$bg" >/proc/sys/vm/dirty_background_ratio || ok=1
	fi
	! grep -q " $WP_ORIGIN " /proc/mounts || umount $WP_ORIGIN || ok=1
	! grep -q " $WP_STORE " /proc/mounts || umount $WP_STORE || ok=1
	[ ! -e /dev/mapper/wp-slow ] || dmsetup remove wp-slow || ok=1
	return $ok
}
check write-path/cleanup wp_cleanup
