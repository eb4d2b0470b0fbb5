# guest-package.sh: the guest's side of vm/package-test.sh, sourced by guest-init.sh for
# zsv.run=package before the demo. The image holds what the packages installed: the module in
# /lib/modules with its index, zsvctl in /usr/sbin, and udev with the package's rule beside
# Debian's default rules (which would give a disk the group "disk" and mode 0660).

# package_start: the packaged tools first in PATH, udev running, the module loaded by its name.
package_start() {
	export PATH=/usr/sbin:/usr/bin:/sbin:/bin
	LOAD_MODULE="modprobe zsvdriver"
	mkdir -p /run/udev /mnt/vol /mnt/bk
	/usr/lib/systemd/systemd-udevd --daemon --resolve-names=early
	check load_module $LOAD_MODULE
	check packaged_files_in_use sh -c \
		'modinfo -n zsvdriver | grep -q "^/lib/modules/$(uname -r)/updates/dkms/zsvdriver\.ko" &&
		[ "$(command -v zsvctl)" = /usr/sbin/zsvctl ]'
	# the control device has no sysfs device: the rule makes its node on the module's uevent
	check udev_made_control_node sh -c 'udevadm settle &&
		stat -c "%F %t:%T %a %U" /dev/zsvdriver | grep -qx "character special file 78:0 600 root"'
	# a snapshot disk stays root's alone with udev running (see the package's rule)
	check udev_snapshot_node_for_root snapshot_node_mode
}
snapshot_node_mode() {
	local status
	make_store /dev/vdb /mnt/vol && make_store /dev/vdc /mnt/bk || return 1
	zsvctl snapshot /dev/vdb --cow /mnt/bk/udev.cow -- sh -c 'udevadm settle && stat -c "%a %G" $ZSV_DEVICE' >/tmp/node.out
	status=$?
	umount /mnt/vol; umount /mnt/bk; cat /tmp/node.out
	[ $status -eq 0 ] && grep -qx "600 root" /tmp/node.out
}

# package_unloaded: the rule removes the control device's node with the module.
package_unloaded() {
	check udev_removed_control_node sh -c 'udevadm settle && [ ! -e /dev/zsvdriver ]'
}
