# 57-nvme-hot-removal.sh (guest test): the NVMe controller of a partitioned disk (the one
# with serial zsvnvme, given a new partition table) is removed from the PCI bus while a
# session runs on its mounted partition. The session ends, the driver is unloaded while the
# file system still holds the removed disk open, and only then is it unmounted: its last
# close must find the disk's own operations table, not the copy of an unloaded driver. The
# controller comes back by a rescan.
NVME_PCI= NVME_REMOVAL_DISK=
for c in /sys/class/nvme/nvme*; do
	[ "$(tr -d " " <"$c/serial")" = zsvnvme ] || continue
	NVME_PCI=$(readlink -f "$c/device")
	for n in "$c"/nvme*n[0-9]*; do [ -e "$n" ] && NVME_REMOVAL_DISK=/dev/${n##*/}; done
done
# no journal: the removed disk's file system has nothing to replay or abort
nvme_removal_volume() {
	make_ext4 -O ^has_journal "$1" && mount -t ext4 "$1" /mnt/nvme &&
		dd if=/dev/urandom of=/mnt/nvme/before bs=1M count=4 2>/dev/null && sync
}
nvme_hot_removal_cases() {
	local part=$1
	mkdir -p /mnt/nvme /mnt/store
	check nvme_removal/reload_driver reload_driver
	check nvme_removal/partitions partition "$NVME_REMOVAL_DISK" gpt 32MiB 96MiB
	check nvme_removal/store make_store /dev/vdc /mnt/store
	check nvme_removal/volume nvme_removal_volume "$part"
	printf '%s\n' 'dd if=/dev/urandom of=/mnt/nvme/during bs=1M count=4 2>/dev/null; sync' \
		"echo 1 >$NVME_PCI/remove" \
		'dd if=/dev/urandom of=/mnt/nvme/removed bs=1M count=1 2>/dev/null; sync; exit 0' >/tmp/nvme-removal.sh
	local flushes
	flushes=$(dmesg | grep -c "zsv: INFO: Done flushing devices.")
	check nvme_removal/session_ends timeout 120 zsvctl snapshot "$part" --cow /mnt/store/removal.cow -- sh /tmp/nvme-removal.sh
	check nvme_removal/disk_gone test ! -e "$part"
	# the stop put the removed disk's own table back and flushed it, as for a disk still there
	check nvme_removal/own_table_restored sh -c '[ "$(dmesg | grep -c "zsv: INFO: Done flushing devices.")" -gt "$1" ]' \
		sh "$flushes"
	check nvme_removal/driver_unloads rmmod zsvdriver
	check nvme_removal/unmount_after_unload umount /mnt/nvme
	check nvme_removal/driver_reloads insmod /zsv/zsvdriver.ko
	check nvme_removal/controller_back sh -c 'echo 1 >/sys/bus/pci/rescan && for i in 1 2 3 4 5 6 7 8 9 10; do
		[ -e "$1" ] && exit 0; sleep 1; done; exit 1' sh "$NVME_PCI"
	check nvme_removal/cleanup umount /mnt/store
}
check nvme_removal/disk_found test -b "$NVME_REMOVAL_DISK"
[ ! -b "$NVME_REMOVAL_DISK" ] || nvme_hot_removal_cases "${NVME_REMOVAL_DISK}p2"
