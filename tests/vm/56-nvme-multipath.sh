# 56-nvme-multipath.sh (guest test): a namespace of an NVMe subsystem shows as a multipath
# head disk, which the NVMe driver tells apart from its other disks by the address of the
# disk's operations table: a session on it is refused with one line in the kernel log, and
# the disk's I/O goes on as before.
NVME_HEAD=
for s in /sys/class/nvme-subsystem/nvme-subsys*; do
	case $(cat "$s/subsysnqn") in *:zsvmp) ;; *) continue ;; esac
	for n in "$s"/nvme*n[0-9]*; do [ -e "$n" ] && NVME_HEAD=/dev/${n##*/}; done
done
mkdir -p /mnt/nvme
check nvme_head/found test -b "$NVME_HEAD"
nvme_head_cases() {
	check nvme_head/volume new_volume ext4 "$NVME_HEAD" /mnt/nvme
	check nvme_head/refused sh -c '! timeout 60 zsvctl snapshot "$1" --cow /tmp/nvme-head.cow -- true' sh "$NVME_HEAD"
	check nvme_head/refusal_logged log_has "zsv: ERROR: device ($(tr : , <"/sys/block/${NVME_HEAD#/dev/}/dev")) can not be snapshotted: its driver recognises its disks by their operations table nvme_ns_head_ops"
	check nvme_head/io_goes_on sh -c 'dd if=/dev/urandom of=/mnt/nvme/data bs=1M count=2 2>/dev/null && sync && umount /mnt/nvme'
}
[ ! -b "$NVME_HEAD" ] || nvme_head_cases
