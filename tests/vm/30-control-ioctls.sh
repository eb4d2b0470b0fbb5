# 30-control-ioctls.sh (guest test): the raw-ioctl checks of zsv_guest_checks with no session,
# with null_blk reloaded as one small zoned disk for the check that refuses it.
check zoned_disk sh -c 'rmmod null_blk && insmod /lib/modules/null_blk.ko nr_devices=1 zoned=1 gb=1 zone_size=64 &&
	[ -b /dev/nullb0 ] && [ "$(cat /sys/block/nullb0/queue/zoned)" = host-managed ]'
run_bounded 120 guest_checks zsv_guest_checks
gtest_checks /tmp/guest_checks.out
check zoned_disk_removed rmmod null_blk
