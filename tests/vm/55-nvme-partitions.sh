# 55-nvme-partitions.sh (guest test): a partition session on an NVMe disk. The disk has no
# minors of its own, so its partitions get dynamic numbers (259:N): the session is started
# and stopped with writes through the partition's file system during the session and after
# the stop, and with writes through the whole disk into the snapshotted partition, past its
# file system, which the snapshot must not see while the partition does. vdc is the store.
NVME_DISK=
for c in /sys/class/nvme/nvme*; do
	[ "$(tr -d " " <"$c/serial")" = zsvnvme ] || continue # padded with spaces
	for n in "$c"/nvme*n[0-9]*; do [ -e "$n" ] && NVME_DISK=/dev/${n##*/}; done
done
NVME_PART=${NVME_DISK}p2
# the file system takes the partition's first 64 MiB; the writes through the whole disk go
# 80 MiB into it, as 4 KiB blocks of the partition and of the disk
NVME_PART_BLOCK=$((80 * 256))
# block_write FILE DEVICE BLOCK, block_is FILE DEVICE BLOCK: one 4 KiB block, past the page cache
cat >/tmp/nvme-blocks.sh <<'SCRIPT'
block_write() { dd if="$1" of="$2" bs=4096 seek="$3" count=1 oflag=direct conv=notrunc 2>/dev/null; }
block_is() { dd if="$2" bs=4096 skip="$3" count=1 iflag=direct 2>/dev/null | cmp - "$1"; }
SCRIPT
. /tmp/nvme-blocks.sh
dd if=/dev/urandom of=/tmp/nvme-old bs=4096 count=1 2>/dev/null
dd if=/dev/urandom of=/tmp/nvme-new bs=4096 count=1 2>/dev/null

nvme_partitions() {
	partition "$NVME_DISK" gpt 32MiB 96MiB && [ "$(cut -d: -f1 "/sys/class/block/${NVME_PART#/dev/}/dev")" = 259 ]
}
nvme_volume() {
	make_ext4 "$NVME_PART" 64M && mount -t ext4 "$NVME_PART" /mnt/nvme &&
		dd if=/dev/urandom of=/mnt/nvme/before bs=1M count=8 2>/dev/null && sync
}
nvme_partition_cases() {
	mkdir -p /mnt/nvme /mnt/store
	check nvme/reload_driver reload_driver
	check nvme/partitions nvme_partitions
	[ -b "$NVME_PART" ] || return
	check nvme/store make_store /dev/vdc /mnt/store
	check nvme/volume nvme_volume
	local disk_block=$(($(cat "/sys/class/block/${NVME_PART#/dev/}/start") / 8 + NVME_PART_BLOCK))
	check nvme/whole_disk_write_before block_write /tmp/nvme-old "$NVME_DISK" "$disk_block"
	printf '%s\n' 'set -e' '. /tmp/nvme-blocks.sh' \
		'dd if=/dev/urandom of=/mnt/nvme/during bs=1M count=4 2>/dev/null' 'sync' \
		"block_write /tmp/nvme-new $NVME_DISK $disk_block" \
		"block_is /tmp/nvme-old \$ZSV_DEVICE $NVME_PART_BLOCK" \
		"block_is /tmp/nvme-new $NVME_PART $NVME_PART_BLOCK" >/tmp/nvme-during.sh
	check nvme/session timeout 120 zsvctl snapshot "$NVME_PART" --cow /mnt/store/nvme.cow -- sh /tmp/nvme-during.sh
	# With the partition's submit flag left behind, the next write would call a null function.
	check nvme/writes_after_stop sh -c 'dd if=/dev/urandom of=/mnt/nvme/after bs=1M count=4 2>/dev/null && sync'
	check nvme/partition_write_after_stop block_write /tmp/nvme-old "$NVME_PART" "$NVME_PART_BLOCK"
	check nvme/whole_disk_write_after_stop block_write /tmp/nvme-new "$NVME_DISK" "$disk_block"
	check nvme/partition_sees_the_last_write block_is /tmp/nvme-new "$NVME_PART" "$NVME_PART_BLOCK"
	check nvme/file_system_clean sh -c 'umount /mnt/nvme && e2fsck -fn "$1" >/dev/null' sh "$NVME_PART"
	check nvme/cleanup umount /mnt/store
}
check nvme/disk_found test -b "$NVME_DISK"
[ ! -b "$NVME_DISK" ] || nvme_partition_cases
