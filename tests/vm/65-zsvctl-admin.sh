# 65-zsvctl-admin.sh (guest test): zsvctl as an administrator meets it. Without the module
# it creates nothing; refusals before a start are one line that says what to do (a whole
# disk whose partition is mounted, an unmounted device, a snapshot of a snapshot), also as
# JSON; an image on the device it is of is warned about; list shows the real backing-file
# path; one backup per IMAGE at a time; Ctrl-C and SIGTERM exit 130 and 143 and leave
# nothing; a killed zsvctl ends its work; a later backup removes what an interrupted one
# left; a snapshot left mounted says how to end it; one agent per state folder, naming
# devices by their file system's UUID; restore checks the image, refuses a device in use
# and writes a spare partition that is then fsck-clean with the image's files; verify
# --against passes on a volume left alone and fails once a file changed, on ext4 and on XFS
# (a new one on vda2 after the restore). Uses vda1 (ext4) and vda2 (XFS, unmounted) of the
# live-volume test, and vdb (ext4) and vdc (the store) of the backup test.
mkdir -p /mnt/p1 /mnt/bk /mnt/vol /mnt/snap
ADM=/tmp/adm
mkdir -p $ADM
check admin/mounts sh -c 'mount -t ext4 /dev/vdc /mnt/bk && mount -t ext4 -o noatime /dev/vda1 /mnt/p1 &&
	mount -t ext4 -o noatime /dev/vdb /mnt/vol'
# enough data on vda1 that a backup of it runs for a while
check admin/fill sh -c 'dd if=/dev/urandom of=/mnt/p1/bulk bs=1M count=50 2>/dev/null && sync'
no_session() { [ "$(zsvctl list)" = "no sessions" ]; }

# ---- without the module: a refusal, and nothing created ----
without_module() {
	rmmod zsvdriver || return 1
	rm -f /dev/zsvdriver /dev/zsv1
	local status
	zsvctl backup /dev/vda1 /mnt/bk/nm.img >$ADM/nm.out 2>&1; status=$?
	zsvctl list >>$ADM/nm.out 2>&1 && return 1
	zsvctl mount 1 /mnt/snap >>$ADM/nm.out 2>&1 && return 1
	cat $ADM/nm.out
	insmod /zsv/zsvdriver.ko || return 1
	[ $status = 1 ] && grep -q "^zsvctl: the zsvdriver module is not loaded; load it" $ADM/nm.out &&
		[ ! -e /dev/zsvdriver ] && [ ! -e /dev/zsv1 ] && [ ! -e /mnt/bk/nm.img.cow ] && [ ! -e /mnt/bk/nm.img.lock ] &&
		[ ! -e /mnt/bk/nm.img.partial ]
}
check admin/without_module_nothing_is_created without_module

# ---- refusals before the start, one line each ----
# refused EXPECTED-LINE COMMAND...: exits 1 with exactly that line on stderr
refused() {
	local expected=$1 status; shift
	"$@" >$ADM/refused.out 2>$ADM/refused.err; status=$?
	cat $ADM/refused.err
	[ $status = 1 ] && [ "$(cat $ADM/refused.err)" = "$expected" ]
}
check admin/whole_disk_refused refused \
	"zsvctl: cannot snapshot /dev/vda: it holds mounted partitions; snapshot /dev/vda1 instead" \
	zsvctl snapshot /dev/vda --cow /mnt/bk/w.cow -- true
check admin/whole_disk_left_no_backing_file sh -c '[ ! -e /mnt/bk/w.cow ]'
check admin/unmounted_refused refused \
	"zsvctl: cannot snapshot /dev/vda2: it is not mounted; the driver snapshots a mounted ext4 or XFS file system: mount it first" \
	zsvctl snapshot /dev/vda2 --cow /mnt/bk/um.cow -- true
check admin/snapshot_of_a_snapshot_refused sh -c "zsvctl snapshot /dev/vdb --cow /mnt/bk/o.cow -- sh -c '
	zsvctl snapshot \$ZSV_DEVICE --cow /mnt/bk/i.cow -- true 2>$ADM/nested.err; s=\$?; cat $ADM/nested.err
	[ \$s = 1 ] && [ \"\$(cat $ADM/nested.err)\" = \"zsvctl: cannot snapshot \$ZSV_DEVICE: it is a snapshot itself; snapshot the device it was taken of\" ]'"
json_refusal() {
	zsvctl verify --json /mnt/bk/um.img --against /dev/vda2 >$ADM/json.out 2>/dev/null && return 1
	cat $ADM/json.out
	[ "$(cat $ADM/json.out)" = '{"result":"failed","image":"/mnt/bk/um.img","against":"/dev/vda2","error":"cannot snapshot /dev/vda2: it is not mounted; the driver snapshots a mounted ext4 or XFS file system: mount it first"}' ]
}
check admin/json_refusal_is_an_object json_refusal
check admin/json_usage_error_is_an_object sh -c 'zsvctl list --json extra 2>/dev/null | tee /dev/stderr |
	grep -qxF "{\"result\":\"failed\",\"error\":\"unexpected argument '"'"'extra'"'"'\"}"'
check admin/tool_version sh -c 'zsvctl --version | grep -qx "zsvctl 4.6.680 build 446" && zsvctl help backup | grep -q "^usage: zsvctl backup"'
check admin/no_session_left no_session

# ---- an image on the device it is of: a warning before the copy ----
# (the volume has no room for an image of itself: the warning is what is checked, and
# that a failed copy leaves nothing)
image_on_device() {
	zsvctl backup /dev/vdb /mnt/vol/self.img --cow /mnt/bk/self.cow >$ADM/self.out 2>&1
	cat $ADM/self.out
	local ok=0
	head -n 1 $ADM/self.out | grep -qx "zsvctl: warning: /mnt/vol/self.img lies on /dev/vdb, the device it is an image of: each block the copy writes there is copied into the backing file too; put images on another device" &&
		[ ! -e /mnt/vol/self.img.partial ] && [ ! -e /mnt/bk/self.cow ] && ok=1
	rm -f /mnt/vol/self.img /mnt/vol/self.img.sha256 /mnt/vol/self.img.zsvstate
	[ $ok = 1 ]
}
check admin/image_on_its_device_warns image_on_device

# ---- list names the backing file as it is ----
check admin/list_shows_the_backing_file sh -c "zsvctl snapshot /dev/vdb --cow /mnt/bk/s.cow -- zsvctl list >$ADM/list.out 2>&1;
	cat $ADM/list.out; grep -qx '  backing file:   /mnt/bk/s.cow' $ADM/list.out"

# ---- one backup per image at a time ----
two_at_once() {
	rm -f /mnt/bk/p1.img*
	zsvctl backup /dev/vda1 /mnt/bk/p1.img --cow /mnt/bk/p1a.cow >$ADM/first.out 2>&1 &
	local first=$! status second
	wait_until 60 test -e /mnt/bk/p1.img.partial || return 1
	zsvctl backup /dev/vda1 /mnt/bk/p1.img --cow /mnt/bk/p1b.cow >$ADM/second.out 2>&1; second=$?
	wait $first; status=$?
	cat $ADM/first.out $ADM/second.out
	[ $second = 1 ] && [ $status = 0 ] &&
		grep -qx "zsvctl: lock /mnt/bk/p1.img failed: error 16 (Device or resource busy): another backup to it is running (it holds /mnt/bk/p1.img.lock); wait until it ends" $ADM/second.out &&
		(cd /mnt/bk && sha256sum -c p1.img.sha256 >/dev/null) && [ ! -e /mnt/bk/p1.img.lock ] && [ ! -e /mnt/bk/p1b.cow ]
}
check admin/second_backup_of_an_image_refused two_at_once

# ---- interrupted: 130 for SIGINT, 143 for SIGTERM, nothing left ----
# interrupted SIGNAL STATUS: a backup sent SIGNAL mid-copy exits STATUS and leaves no file
interrupted() {
	local sig=$1 want=$2 pid status
	rm -f /mnt/bk/int.img*
	zsvctl backup /dev/vda1 /mnt/bk/int.img >$ADM/int.out 2>&1 &
	pid=$!
	wait_until 60 test -e /mnt/bk/int.img.partial || return 1
	kill -"$sig" $pid
	wait $pid; status=$?
	cat $ADM/int.out
	echo "status $status; left: $(ls /mnt/bk | grep '^int.img')"
	[ $status = "$want" ] && [ -z "$(ls /mnt/bk | grep '^int.img')" ] && no_session
}
check admin/sigint_exits_130 interrupted INT 130
check admin/sigterm_exits_143 interrupted TERM 143

# ---- SIGKILL of the user's zsvctl ends the work; the next backup cleans ----
killed() {
	local pid i
	rm -f /mnt/bk/k.img*
	zsvctl backup /dev/vda1 /mnt/bk/k.img >$ADM/k.out 2>&1 &
	pid=$!
	wait_until 60 test -e /mnt/bk/k.img.partial || return 1
	kill -KILL $pid
	for i in $(seq 1 60); do no_session && break; sleep 1; done
	sleep 2
	cat $ADM/k.out
	echo "left: $(ls /mnt/bk | grep '^k.img')"; ps | grep "[z]svctl backup"
	no_session && [ ! -e /mnt/bk/k.img ] && [ ! -e /mnt/bk/k.img.partial ] && ! ps | grep -q "[z]svctl backup"
}
check admin/killed_zsvctl_ends_its_work killed
leftovers() {
	rm -f /mnt/bk/l.img*
	# what a run killed with all its processes leaves
	echo half >/mnt/bk/l.img.partial
	echo cow >/mnt/bk/l.img.cow
	touch /mnt/bk/l.img.lock
	zsvctl backup /dev/vdb /mnt/bk/l.img >$ADM/l.out 2>&1 || { cat $ADM/l.out; return 1; }
	cat $ADM/l.out
	grep -qx "zsvctl: removed /mnt/bk/l.img.partial, left by a backup that was interrupted" $ADM/l.out &&
		grep -qx "zsvctl: removed /mnt/bk/l.img.cow, left by a backup that was interrupted" $ADM/l.out &&
		(cd /mnt/bk && sha256sum -c l.img.sha256 >/dev/null) && [ ! -e /mnt/bk/l.img.partial ] &&
		[ ! -e /mnt/bk/l.img.cow ] && [ ! -e /mnt/bk/l.img.lock ]
}
check admin/later_backup_removes_leftovers leftovers

# ---- restore: a checked image onto an unused device, nothing else ----
check admin/restore_refuses_a_mounted_target sh -c "zsvctl restore /mnt/bk/l.img /dev/vda1 2>$ADM/r1.err; s=\$?; cat $ADM/r1.err
	[ \$s = 1 ] && grep -q '^zsvctl: restore to /dev/vda1 failed: error 16 (Device or resource busy): it is in use (mounted' $ADM/r1.err"
damaged() {
	local status
	cp /mnt/bk/l.img.sha256 $ADM/l.sum
	echo "0000000000000000000000000000000000000000000000000000000000000000  l.img" >/mnt/bk/l.img.sha256
	zsvctl restore /mnt/bk/l.img /dev/vda2 2>$ADM/r2.err; status=$?
	cp $ADM/l.sum /mnt/bk/l.img.sha256
	cat $ADM/r2.err
	[ $status = 1 ] && grep -q "does not match /mnt/bk/l.img.sha256 .*: it is damaged; nothing was written to /dev/vda2" $ADM/r2.err
}
check admin/restore_refuses_a_damaged_image damaged
# restored to the spare partition: fsck-clean, and its files those of the image
restored() {
	local loop ok=0
	zsvctl restore /mnt/bk/l.img /dev/vda2 >$ADM/r3.out 2>&1 || { cat $ADM/r3.out; return 1; }
	cat $ADM/r3.out
	grep -q "^restored /mnt/bk/l.img to /dev/vda2: " $ADM/r3.out || return 1
	e2fsck -fn /dev/vda2 >$ADM/fsck.out 2>&1 || { cat $ADM/fsck.out; return 1; }
	mkdir -p /mnt/r /mnt/i
	loop=$(/usr/sbin/losetup -f --show -r /mnt/bk/l.img) || return 1
	mount -t ext4 -o ro,noload "$loop" /mnt/i && mount -t ext4 -o ro,noload /dev/vda2 /mnt/r &&
		(cd /mnt/i && find . -type f -exec sha256sum {} + | sort -k2) >$ADM/i.sums &&
		(cd /mnt/r && find . -type f -exec sha256sum {} + | sort -k2) >$ADM/r.sums &&
		[ -s $ADM/i.sums ] && cmp $ADM/i.sums $ADM/r.sums && ok=1
	echo "$(wc -l <$ADM/r.sums) files compared"
	umount /mnt/r; umount /mnt/i; /usr/sbin/losetup -d "$loop"
	[ $ok = 1 ]
}
check admin/restore_to_a_spare_partition restored

# ---- a full backing store says how much room there was (the backup test's last run) ----
check admin/full_store_says_its_room sh -c 'cat /tmp/full.out; grep -q "the backing file.s file system (/mnt/tiny) has .* free of 1.0 MiB" /tmp/full.out'

# ---- a snapshot left mounted: zsvctl says how to end it, and ends once it is unmounted ----
left_mounted() {
	local pid i status
	zsvctl snapshot /dev/vdb --cow /mnt/bk/m.cow -- sh -c 'zsvctl mount $ZSV_ID /mnt/snap' >$ADM/m.out 2>&1 &
	pid=$!
	for i in $(seq 1 60); do grep -q "is still mounted on /mnt/snap" $ADM/m.out && break; sleep 1; done
	cat $ADM/m.out
	grep -q "^zsvctl: /dev/zsv[0-9]* is still mounted on /mnt/snap, so the session cannot stop: unmount it ('umount /mnt/snap'); zsvctl waits until then" $ADM/m.out || { umount /mnt/snap; return 1; }
	umount /mnt/snap
	wait $pid; status=$?
	[ $status = 0 ] && no_session && [ ! -e /mnt/bk/m.cow ]
}
check admin/snapshot_left_mounted_says_what_to_do left_mounted

# ---- one agent per state folder; devices named by their file system's UUID ----
AGENT_STATE=/run/zsv-admin-agent
agent_instance() {
	local status
	start_agent $AGENT_STATE $ADM/agent1.out || return 1
	zsvctl agent --state $AGENT_STATE >$ADM/agent2.out 2>&1; status=$?
	cat $ADM/agent2.out
	[ $status = 1 ] &&
		grep -qx "zsvctl agent: an agent already runs with its state in $AGENT_STATE (it holds $AGENT_STATE/agent.lock); stop it first, or give this one another --state DIR" $ADM/agent2.out &&
		zsvctl agent --status --state $AGENT_STATE >/dev/null
}
check admin/second_agent_refused agent_instance
# the UUID as the ext4 superblock holds it (bytes 0x68 to 0x77 of the superblock at 1024)
ext4_uuid() {
	dd if="$1" bs=1 skip=1128 count=16 2>/dev/null | od -An -tx1 | tr -d ' \n' |
		sed 's/^\(.\{8\}\)\(.\{4\}\)\(.\{4\}\)\(.\{4\}\)/\1-\2-\3-\4-/'
}
named_by_uuid() {
	local uuid
	uuid=$(ext4_uuid /dev/vdb)
	echo "uuid of vdb: $uuid"
	zsvctl backup /dev/vdb /mnt/bk/n.img --state $AGENT_STATE >$ADM/n.out 2>&1 || { cat $ADM/n.out; return 1; }
	zsvctl agent --status --state $AGENT_STATE | tee $ADM/agent-status.out
	[ ${#uuid} = 36 ] && grep -qF "\"name\":\"uuid:$uuid\"" $ADM/agent-status.out &&
		[ -e "$AGENT_STATE/uuid:$uuid.pending.map" ]
}
check admin/agent_names_devices_by_uuid named_by_uuid
check admin/agent_stopped stop_agent $AGENT_STATE

# ---- verify --against: the image's files against a fresh snapshot's ----
# verify_unchanged DEVICE IMAGE: nothing has written DEVICE's files since IMAGE was taken,
# though each snapshot since rewrote its superblock
verify_unchanged() {
	local status
	zsvctl verify "$2" --against "$1" >$ADM/verify.out 2>&1; status=$?
	cat $ADM/verify.out
	[ $status = 0 ] && grep -qx "$2: OK (its files equal those of a snapshot of $1)" $ADM/verify.out
}
# verify_changed DEVICE IMAGE DIR FILE: FILE (below DIR, DEVICE's mount point) has some bytes
# changed in place and its modification time put back, so that only its contents tell
verify_changed() {
	local status
	touch -r "$3/$4" $ADM/file.time && printf 'zsvctl-verify-ch' | dd of="$3/$4" bs=1 seek=100 conv=notrunc 2>/dev/null &&
		touch -r $ADM/file.time "$3/$4" && sync || return 1
	zsvctl verify "$2" --against "$1" >$ADM/verify.out 2>&1; status=$?
	cat $ADM/verify.out
	[ $status = 1 ] && grep -qx "zsvctl: the files of $2 differ from those of a snapshot of $1:" $ADM/verify.out &&
		grep -qx "  $4: its contents differ" $ADM/verify.out && no_session
}
# an XFS on vda2, the restore's target before, with files and an image of its own
xfs_volume() {
	local i
	mkdir -p /mnt/x && new_volume xfs /dev/vda2 /mnt/x && mkdir -p /mnt/x/d || return 1
	for i in 1 2 3; do dd if=/dev/urandom of=/mnt/x/d/f$i bs=4k count=$((i * 40)) 2>/dev/null || return 1; done
	sync && zsvctl backup /dev/vda2 /mnt/bk/x.img >$ADM/x.out 2>&1 || { cat $ADM/x.out; return 1; }
}
check admin/xfs_volume xfs_volume
# verify_case FSTYPE DEVICE IMAGE DIR FILE: both checks on one file system
verify_case() {
	check admin/verify_against/$1/unchanged_volume_passes verify_unchanged $2 $3
	check admin/verify_against/$1/fails_after_a_file_changed verify_changed $2 $3 $4 $5
}
# l.img is vdb as the leftovers test backed it up
#           file system device    image         mount point file changed
verify_case ext4        /dev/vdb  /mnt/bk/l.img /mnt/vol    set1/file4
verify_case xfs         /dev/vda2 /mnt/bk/x.img /mnt/x      d/f2

check admin/cleanup sh -c 'rm -f /mnt/bk/p1.img* /mnt/bk/l.img* /mnt/bk/n.img* /mnt/bk/x.img* /mnt/p1/bulk; umount /mnt/x && umount /mnt/p1 && umount /mnt/vol && umount /mnt/bk'
