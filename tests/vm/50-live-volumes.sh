# 50-live-volumes.sh (guest test): two live volumes snapshotted at once (zsv_live_volume_checks):
# vda repartitioned into an ext4 (vda1) and an XFS (vda2) partition, both mounted and filled
# with files whose checksums go to /tmp/<name>.sums, and a load file for fio to overwrite; vdc
# is the store for the images and the ext4 session's backing file. Runs on a freshly loaded
# driver; the partition table of the cases before is replaced.
mkdir -p /mnt/ext4 /mnt/xfs /mnt/store
check live/reload_driver reload_driver
check live/partitions partition /dev/vda dos 256MiB rest
check live/store make_store /dev/vdc /mnt/store
check live/ext4 new_volume ext4 /dev/vda1 /mnt/ext4
check live/xfs new_volume xfs /dev/vda2 /mnt/xfs
# fill_volume NAME DIR: files of many sizes in a few folders, a 48 MiB load file, their sums
fill_volume() {
	local name=$1 dir=$2 i
	for i in $(seq 1 30); do
		mkdir -p "$dir/set$((i % 4))"
		dd if=/dev/urandom of="$dir/set$((i % 4))/file$i" bs=4k count=$((i * 131 % 700 + 1)) 2>/dev/null || return 1
	done
	dd if=/dev/urandom of="$dir/load" bs=1M count=48 2>/dev/null &&
		(cd "$dir" && find . -type f -exec sha256sum {} +) >"/tmp/$name.sums" && sync
}
check live/fill_ext4 fill_volume ext4 /mnt/ext4
check live/fill_xfs fill_volume xfs /mnt/xfs
run_bounded 300 live-volumes zsv_live_volume_checks
gtest_checks /tmp/live-volumes.out live/
check live/cleanup umount /mnt/ext4 /mnt/xfs /mnt/store
