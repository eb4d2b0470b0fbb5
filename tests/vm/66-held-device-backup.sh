# 66-held-device-backup.sh (guest test): a backup of a device that nothing mounts needs no
# snapshot and no module: zsvctl says so, holds the device exclusively while it reads it
# (a mount meanwhile is refused), and writes a full image equal to the device, fsck-clean;
# once mounted, the same device is backed up through a snapshot again. Uses vda2 (made XFS
# here, with some files, and left unmounted) and vdc (the store).
mkdir -p /mnt/bk /mnt/held
HELD=/tmp/held
mkdir -p $HELD
check held/store sh -c 'mount -t ext4 /dev/vdc /mnt/bk'
check held/xfs_with_files sh -c 'mkfs.xfs -q -f /dev/vda2 && mount -t xfs /dev/vda2 /mnt/held &&
	dd if=/dev/urandom of=/mnt/held/data bs=1M count=8 2>/dev/null && mkdir /mnt/held/d && echo held >/mnt/held/d/f &&
	umount /mnt/held'

held_backup() {
	rm -f /mnt/bk/held.img*
	zsvctl backup /dev/vda2 /mnt/bk/held.img --verify >$HELD/out 2>$HELD/err || { cat $HELD/out $HELD/err; return 1; }
	cat $HELD/out $HELD/err
	grep -qx "zsvctl: /dev/vda2 is not mounted: reading it directly, held exclusively so that nothing writes to it meanwhile (no snapshot needed)" $HELD/err &&
		grep -q "^full backup of /dev/vda2 (not mounted, read directly): /mnt/bk/held.img, " $HELD/out &&
		grep -qx "/mnt/bk/held.img: OK (equal to the device it was read from)" $HELD/out &&
		[ "$(zsvctl list)" = "no sessions" ] && [ ! -e /mnt/bk/held.img.cow ] &&
		(cd /mnt/bk && sha256sum -c held.img.sha256 >/dev/null) && cmp /dev/vda2 /mnt/bk/held.img &&
		xfs_repair -n -f /mnt/bk/held.img >$HELD/repair 2>&1 || { cat $HELD/repair; return 1; }
}
check held/unmounted_device_read_directly held_backup

# Stopped while it holds the device, the backup keeps a mount out; let go, it finishes.
mount_kept_out() {
	local pid status mounted=0 i=0
	rm -f /mnt/bk/held2.img*
	zsvctl backup /dev/vda2 /mnt/bk/held2.img >$HELD/out2 2>&1 &
	pid=$!
	while [ ! -e /mnt/bk/held2.img.partial ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
	kill -STOP $pid || return 1
	mount -t xfs -o ro,norecovery /dev/vda2 /mnt/held 2>$HELD/mount.err && { mounted=1; umount /mnt/held; }
	kill -CONT $pid
	wait $pid; status=$?
	cat $HELD/out2 $HELD/mount.err
	[ $mounted = 0 ] && [ $status = 0 ] && cmp /dev/vda2 /mnt/bk/held2.img
}
check held/a_mount_meanwhile_is_refused mount_kept_out

# Without the module: the same backup, and nothing of the driver's created.
without_module() {
	local status
	rmmod zsvdriver || return 1
	rm -f /dev/zsvdriver
	rm -f /mnt/bk/held3.img*
	zsvctl backup /dev/vda2 /mnt/bk/held3.img >$HELD/out3 2>&1; status=$?
	insmod /zsv/zsvdriver.ko || return 1
	cat $HELD/out3
	[ $status = 0 ] && [ ! -e /dev/zsvdriver ] && (cd /mnt/bk && sha256sum -c held3.img.sha256 >/dev/null)
}
check held/needs_no_module without_module

mounted_snapshots() {
	mount -t xfs -o noatime /dev/vda2 /mnt/held || return 1
	zsvctl backup /dev/vda2 /mnt/bk/held4.img >$HELD/out4 2>&1; local status=$?
	umount /mnt/held
	cat $HELD/out4
	[ $status = 0 ] && grep -q "^full backup of /dev/vda2 (snapshot zsv[0-9]*): " $HELD/out4 &&
		! grep -q "is not mounted" $HELD/out4
}
check held/a_mounted_device_goes_through_a_snapshot mounted_snapshots

check held/cleanup sh -c 'rm -f /mnt/bk/held*.img*; umount /mnt/bk'
