# 40-snapshot.sh (guest test): a snapshot session end to end (zsv_snapshot_checks) for each kind
# of origin below, with the backing file on an ext4 on vdb. Each case runs on a freshly loaded
# driver: change-tracking state outlives sessions until unload. The partitioned origin comes
# last: it is the whole-disk one's disk with a partition table.
mkdir -p /mnt/origin /mnt/store
check snapshot_store sh -c 'mkfs.ext4 -q -F /dev/vdb && mount -t ext4 /dev/vdb /mnt/store'
# snapshot_case NAME ORIGIN FSTYPE SNAPSHOT_OPTIONS MKFS...: make the origin, run the session.
snapshot_case() {
	local name=$1 origin=$2 fstype=$3 options=$4; shift 4
	check "$name/reload_driver" sh -c 'rmmod zsvdriver && insmod /zsv/zsvdriver.ko'
	check "$name/origin" sh -c 'origin=$1 fstype=$2; shift 2; "$@" "$origin" >/dev/null &&
		mount -t "$fstype" "$origin" /mnt/origin &&
		dd if=/dev/urandom of=/mnt/origin/data bs=1M count=4 2>/dev/null && sync' sh "$origin" "$fstype" "$@"
	ZSV_ORIGIN=$origin ZSV_FSTYPE=$fstype ZSV_SNAPSHOT_OPTIONS=$options \
		run_bounded 120 "$name-snapshot" zsv_snapshot_checks
	gtest_checks "/tmp/$name-snapshot.out" "$name/"
	check "$name/cleanup" umount /mnt/origin
}
snapshot_case ext4-disk /dev/vda ext4 noload mkfs.ext4 -q -F -b 4096
check partition_table sh -c 'printf "label: dos\nstart=2048, type=83\n" | sfdisk -q /dev/vda && [ -b /dev/vda1 ]'
snapshot_case xfs-partition /dev/vda1 xfs nouuid,norecovery mkfs.xfs -q -f
check snapshot_store_cleanup umount /mnt/store
