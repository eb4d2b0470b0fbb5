# 40-snapshot.sh (guest test): a snapshot session end to end (zsv_snapshot_checks) for each kind
# of origin below, with the backing file on an ext4 on vdb. Each case runs on a freshly loaded
# driver: change-tracking state outlives sessions until unload. The partitioned origin comes
# last: it is the whole-disk one's disk with a partition table.
mkdir -p /mnt/origin /mnt/store
check snapshot_store make_store /dev/vdb /mnt/store
# snapshot_origin ORIGIN FSTYPE: a fresh file system with a file on it
snapshot_origin() {
	new_volume "$2" "$1" /mnt/origin && dd if=/dev/urandom of=/mnt/origin/data bs=1M count=4 2>/dev/null && sync
}
# snapshot_case NAME ORIGIN FSTYPE SNAPSHOT_OPTIONS: make the origin, run the session.
snapshot_case() {
	local name=$1 origin=$2 fstype=$3 options=$4
	check "$name/reload_driver" reload_driver
	check "$name/origin" snapshot_origin "$origin" "$fstype"
	ZSV_ORIGIN=$origin ZSV_FSTYPE=$fstype ZSV_SNAPSHOT_OPTIONS=$options \
		run_bounded 120 "$name-snapshot" zsv_snapshot_checks
	gtest_checks "/tmp/$name-snapshot.out" "$name/"
	check "$name/cleanup" umount /mnt/origin
}
snapshot_case ext4-disk /dev/vda ext4 noload
check partition_table partition /dev/vda dos rest
snapshot_case xfs-partition /dev/vda1 xfs nouuid,norecovery
check snapshot_store_cleanup umount /mnt/store
