# 69-image-versions.sh (guest test): "backup --keep N" on an XFS store keeps the N earlier
# versions of an image as reflinked copies, each checked by its checksum file and fsck-clean,
# costing only what changed; on ext4 it is refused before anything starts. A second image
# of the same device does not end the first one's chain of incrementals. Makes its own
# volumes on vda: an ext4 origin, a small ext4 store for the refusal and an XFS store.
mkdir -p /mnt/xs /mnt/vol /mnt/bk
IV=/tmp/iv
IV_STATE=/tmp/iv-agent
mkdir -p $IV
ORIGIN=/dev/vda1
setup() {
	partition /dev/vda dos 128MiB 64MiB rest && new_volume ext4 $ORIGIN /mnt/vol &&
		make_store /dev/vda2 /mnt/bk && new_volume xfs /dev/vda3 /mnt/xs
}
check versions/setup setup
check versions/agent start_agent $IV_STATE $IV/agent.out

refused_on_ext4() {
	zsvctl backup $ORIGIN /mnt/bk/nr.img --keep 2 --state $IV_STATE >$IV/ext4.out 2>&1 && { cat $IV/ext4.out; return 1; }
	cat $IV/ext4.out
	grep -q "^zsvctl: keep earlier versions of /mnt/bk/nr.img failed: .*its file system does not share blocks between files (reflinks); keep the image on XFS or btrfs for --keep, or back up without it" $IV/ext4.out &&
		[ -z "$(ls /mnt/bk | grep '^nr.img')" ] && [ "$(zsvctl list)" = "no sessions" ]
}
check versions/refused_without_reflinks refused_on_ext4

# backup_kept N: write N MiB of new data, then an incremental with --keep 2
backup_kept() {
	dd if=/dev/urandom of=/mnt/vol/kept-$1 bs=1M count=1 conv=fsync 2>/dev/null || return 1
	zsvctl backup --incremental --no-fallback $ORIGIN /mnt/xs/v.img --keep 2 --state $IV_STATE >$IV/b$1.out 2>&1 ||
		{ cat $IV/b$1.out; return 1; }
	cat $IV/b$1.out
	grep -qx "zsvctl: kept the image before this backup as /mnt/xs/v.img.1, sharing the blocks this backup left unchanged (at most 2 kept)" $IV/b$1.out
}
versions() {
	zsvctl backup $ORIGIN /mnt/xs/v.img --keep 2 --state $IV_STATE >$IV/full.out 2>&1 || { cat $IV/full.out; return 1; }
	! grep -q "kept the image" $IV/full.out || return 1 # no earlier version yet
	local first second used_before used_after size
	first=$(cut -d' ' -f1 /mnt/xs/v.img.sha256)
	backup_kept 1 || return 1
	second=$(cut -d' ' -f1 /mnt/xs/v.img.sha256)
	used_before=$(df -kP /mnt/xs | awk 'NR == 2 { print $3 }')
	backup_kept 2 || return 1
	used_after=$(df -kP /mnt/xs | awk 'NR == 2 { print $3 }')
	backup_kept 3 || return 1
	size=$(($(stat -c %s /mnt/xs/v.img) / 1024))
	echo "image $size KiB; one more version took $((used_after - used_before)) KiB"
	cd /mnt/xs && sha256sum -c v.img.sha256 v.img.1.sha256 v.img.2.sha256 || return 1
	[ ! -e /mnt/xs/v.img.3 ] && [ "$(cut -d' ' -f1 v.img.2.sha256)" = "$second" ] &&
		[ "$(cut -d' ' -f1 v.img.2.sha256)" != "$first" ] &&
		[ $((used_after - used_before)) -lt $((size / 4)) ] &&
		e2fsck -fn /mnt/xs/v.img.2 >$IV/fsck.out 2>&1 || { cat $IV/fsck.out; return 1; }
}
check versions/two_kept_as_reflinked_copies versions

second_image() {
	zsvctl backup $ORIGIN /mnt/xs/w.img --state $IV_STATE >$IV/w.out 2>&1 || { cat $IV/w.out; return 1; }
	dd if=/dev/urandom of=/mnt/vol/after-w bs=64k count=4 conv=fsync 2>/dev/null
	zsvctl backup --incremental --no-fallback --verify $ORIGIN /mnt/xs/v.img --state $IV_STATE >$IV/v.out 2>&1 &&
		grep -q "^incremental backup of $ORIGIN" $IV/v.out &&
		zsvctl backup --incremental --no-fallback --verify $ORIGIN /mnt/xs/w.img --state $IV_STATE >>$IV/v.out 2>&1 &&
		grep -c "^incremental backup of $ORIGIN" $IV/v.out | grep -qx 2 || { cat $IV/v.out; return 1; }
}
check versions/a_second_image_keeps_the_first_ones_chain second_image

check versions/agent_stopped stop_agent $IV_STATE
# each unmounted on its own: one left mounted must not keep the others (and vda) busy for the soak
check versions/cleanup sh -c 'r=0; for m in /mnt/vol /mnt/xs /mnt/bk; do umount $m || r=1; done; exit $r'
