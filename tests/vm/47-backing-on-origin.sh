# 47-backing-on-origin.sh (guest test): "zsvctl snapshot" with the backing file on the very
# volume it snapshots, as on a machine with a single volume, on ext4 and on XFS. zsvctl
# allocates the file before the start; the driver leaves the file's own blocks unpreserved
# and preserves everything else. A job writes the volume, then stops writing; the copies in
# the file (its bytes that are not zero) are counted after each of four syncs six seconds
# apart: they must come to rest once the origin is still (without the mend the file's own
# writeback was copied into new slots, and so on until the volume was full; a loop changes
# the count at every sync). The snapshot must then still hold the files of the start and
# pass the file system's checker.
BO=/tmp/backing-on-origin
mkdir -p $BO /mnt/bo-origin /mnt/bo-snap
check backing_on_origin/reload_driver reload_driver
check backing_on_origin/partition partition /dev/vda dos 400MiB

# The job: writes, then counts the copies while nothing writes the origin, then mounts the
# snapshot to compare its files, then checks it.
cat >$BO/job.sh <<'EOS'
d=$1 checker=$2
cow=/mnt/bo-origin/s.cow
copies() { sync; tr -d '\000' <$cow | wc -c; }
xfs_io -r -c 'fiemap -v' $cow >$d/fiemap.out
dd if=/dev/urandom of=/mnt/bo-origin/data bs=4096 count=2048 conv=notrunc oflag=direct 2>/dev/null
for f in 1 2 3 4; do dd if=/dev/urandom of=/mnt/bo-origin/new$f bs=1M count=2 2>/dev/null; done
rm -f /mnt/bo-origin/set/file3
for n in 1 2 3 4; do sleep 6; echo "$n $(copies)" >>$d/copies; done
zsvctl status >$d/status.out 2>&1
zsvctl mount $ZSV_ID /mnt/bo-snap && (cd /mnt/bo-snap && find set data -type f -exec sha256sum {} + | sort -k2) >$d/snap.sums
umount /mnt/bo-snap
$checker $ZSV_DEVICE >$d/checker.out 2>&1
echo $? >$d/checker.rc
exit 0
EOS

# backing_on_origin FSTYPE CHECKER: the volume, its files and their sums, the session
backing_on_origin() {
	local fs=$1 checker=$2 d=$BO/$1
	rm -rf $d && mkdir -p $d
	new_volume $fs /dev/vda1 /mnt/bo-origin || return 1
	mkdir -p /mnt/bo-origin/set
	dd if=/dev/urandom of=/mnt/bo-origin/data bs=1M count=8 2>/dev/null
	for f in 1 2 3 4 5; do dd if=/dev/urandom of=/mnt/bo-origin/set/file$f bs=64k count=$((f * 3)) 2>/dev/null; done
	sync
	(cd /mnt/bo-origin && find set data -type f -exec sha256sum {} + | sort -k2) >$d/frozen.sums
	zsvctl snapshot /dev/vda1 --cow /mnt/bo-origin/s.cow -- sh $BO/job.sh $d "$checker" >$d/zsvctl.out 2>&1
	echo $? >$d/zsvctl.rc
	cat $d/copies $d/fiemap.out
	umount /mnt/bo-origin
}
for fs in ext4 xfs; do
	case $fs in
	ext4) checker="e2fsck -fn" ;;
	xfs) checker="xfs_repair -n" ;;
	esac
	check "backing_on_origin/$fs/session" backing_on_origin $fs "$checker"
	check "backing_on_origin/$fs/session_healthy" sh -c "[ \"\$(cat $BO/$fs/zsvctl.rc)\" = 0 ] &&
		grep -q 'error: *none' $BO/$fs/status.out || { cat $BO/$fs/zsvctl.out $BO/$fs/status.out; false; }"
	check "backing_on_origin/$fs/copies_landed" sh -c "[ \"\$(awk '\$1 == 1 {print \$2}' $BO/$fs/copies)\" -gt 0 ]"
	# two counts in a row alike: the copies came to rest
	check "backing_on_origin/$fs/comes_to_rest" sh -c "cat $BO/$fs/copies; awk 'NR > 1 && \$2 == last {rest = 1} {last = \$2} END {exit !rest}' $BO/$fs/copies"
	say "NOTE: backing_on_origin/$fs: copies (bytes not zero) at each sync: $(awk '{printf "%s ", $2}' $BO/$fs/copies);" \
		"extents of the file: $(awk 'NR > 2 && $5 ~ /^0x/' $BO/$fs/fiemap.out | wc -l), unwritten among them:" \
		"$(awk 'NR > 2 && $5 ~ /^0x/ && substr($5, length($5) - 2, 1) ~ /[89a-f]/' $BO/$fs/fiemap.out | wc -l)"
	check "backing_on_origin/$fs/snapshot_holds_the_start" cmp $BO/$fs/frozen.sums $BO/$fs/snap.sums
	check "backing_on_origin/$fs/snapshot_passes_${checker%% *}" sh -c "cat $BO/$fs/checker.out; [ \"\$(cat $BO/$fs/checker.rc)\" = 0 ]"
done
