# 42-backing-file.sh (guest test): the backing file of "zsvctl snapshot" in the real kernel.
# zsvctl creates it itself: a path that exists (the /dev/null node, someone's file) is refused
# and left as it was. While the session runs, no other process may write it (an open for
# writing or a truncate would otherwise turn copies into zeros that read back as success),
# and only the session process, whose memory holds the lent staging buffer, is kept from the
# OOM killer. The origin is an ext4 on vda1 (the partition 40-snapshot.sh left), the store an
# ext4 on vdb.
BF_STORE=/mnt/bf-store
BF_ORIGIN=/mnt/bf-origin
mkdir -p $BF_STORE $BF_ORIGIN
check backing_file/reload_driver reload_driver
bf_volumes() {
	make_store /dev/vdb $BF_STORE && new_volume ext4 /dev/vda1 $BF_ORIGIN &&
		dd if=/dev/urandom of=$BF_ORIGIN/data bs=1M count=2 2>/dev/null && sync
}
check backing_file/volumes bf_volumes

check backing_file/dev_null_is_refused_and_kept sh -c "! zsvctl snapshot /dev/vda1 --cow /dev/null -- true &&
	[ -c /dev/null ] && echo kept >/dev/null"
check backing_file/existing_file_is_refused_and_kept sh -c "echo precious >$BF_STORE/existing &&
	! zsvctl snapshot /dev/vda1 --cow $BF_STORE/existing -- true 2>$BF_STORE/existing.err &&
	grep -q 'the path exists already' $BF_STORE/existing.err && [ \"\$(cat $BF_STORE/existing)\" = precious ]"

# COMMAND's ancestors: the job process, the session process, the zsvctl the user ran.
cat >/tmp/bf-job.sh <<'EOS'
cow=$1 origin=$2
ppid_of() { awk '/^PPid:/ {print $2}' /proc/$1/status; }
job=$PPID session=$(ppid_of $PPID) user=$(ppid_of $(ppid_of $PPID))
echo "$(cat /proc/$job/oom_score_adj) $(cat /proc/$session/oom_score_adj) $(cat /proc/$user/oom_score_adj)" >/tmp/bf-oom
dd if=/dev/urandom of=$origin/data bs=1M count=2 conv=notrunc oflag=direct 2>/dev/null && sync
# no other writer: an open for writing, a truncate by path
if sh -c ": >>$cow" 2>/tmp/bf-open.err; then echo opened >/tmp/bf-writers; fi
if truncate -s 0 $cow 2>/tmp/bf-truncate.err; then echo truncated >>/tmp/bf-writers; fi
mkdir -p /mnt/bf-snap && zsvctl mount $ZSV_ID /mnt/bf-snap && sha256sum </mnt/bf-snap/data >/tmp/bf-snap.sum
umount /mnt/bf-snap
EOS
bf_session() {
	rm -f /tmp/bf-writers /tmp/bf-oom
	sha256sum <$BF_ORIGIN/data >/tmp/bf-frozen.sum
	zsvctl snapshot /dev/vda1 --cow $BF_STORE/s.cow -- sh /tmp/bf-job.sh $BF_STORE/s.cow $BF_ORIGIN
}
check backing_file/session bf_session
check backing_file/no_other_writer sh -c '[ ! -e /tmp/bf-writers ] && grep -q "Text file busy" /tmp/bf-open.err &&
	grep -q "Text file busy" /tmp/bf-truncate.err'
check backing_file/snapshot_kept_its_start cmp /tmp/bf-frozen.sum /tmp/bf-snap.sum
check backing_file/only_the_session_process_is_exempt_from_oom sh -c '[ "$(cat /tmp/bf-oom)" = "0 -1000 0" ]'
check backing_file/removed_after_the_session sh -c "[ ! -e $BF_STORE/s.cow ]"
check backing_file/cleanup sh -c "umount $BF_ORIGIN && umount $BF_STORE"
