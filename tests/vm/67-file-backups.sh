# 67-file-backups.sh (guest test): the README's recipes for file-level backups on a snapshot
# (restic, borg and tar), run as the README writes them: each is the indented block after its
# "<!-- recipe: NAME -->" line there. The machine is the one they name: /srv an ext4 on vdb1
# that a writer rewrites throughout, the backups on an ext4 on vdc at /backup, the backing file
# in /var/tmp (a tmpfs). Each recipe backs the volume up and restores www/index.html into
# /tmp/restore, which must equal the file as it was.
FB=/tmp/file-backups
rm -rf $FB && mkdir -p $FB /srv /mnt/snap /backup /var/tmp /root
file_backup_machine() {
	partition /dev/vdb dos rest && new_volume ext4 /dev/vdb1 /srv && make_store /dev/vdc /backup &&
		mount -t tmpfs -o size=256m tmpfs /var/tmp || return 1
	local i
	mkdir -p /srv/www /srv/data
	for i in $(seq 1 12); do
		dd if=/dev/urandom of=/srv/data/file$i bs=4k count=$((i * 37 % 200 + 1)) 2>/dev/null || return 1
	done
	dd if=/dev/urandom of=/srv/www/index.html bs=4k count=50 2>/dev/null && cp /srv/www/index.html $FB/index.html &&
		dd if=/dev/urandom of=/srv/busy.dat bs=1M count=4 2>/dev/null && sync &&
		echo "a restic password" >/root/restic.pass && echo "a borg passphrase" >/root/borg.pass
}
check file-backups/machine file_backup_machine

# the writer: direct rewrites of busy.dat, one after another, until $FB/stop appears
rm -f $FB/stop && : >$FB/rewrites
(while [ ! -e $FB/stop ]; do
	dd if=/dev/urandom of=/srv/busy.dat bs=64k count=64 conv=notrunc oflag=direct 2>/dev/null
	echo >>$FB/rewrites
done) &
FB_WRITER=$!

# recipe NAME: the README's block for NAME, without its indentation
recipe() {
	awk -v mark="<!-- recipe: $1 -->" '$0 == mark {found = 1; next}
		found && /^    / {print substr($0, 5); started = 1; next}
		found && started {exit}' /zsv/README.md
}
# file_backup NAME: the recipe run whole (each command must succeed) while the writer wrote,
# and the file it restored equal to the one backed up
file_backup() {
	local before during
	rm -rf /tmp/restore
	recipe "$1" >$FB/$1.sh && [ -s $FB/$1.sh ] || { echo "the README has no recipe $1"; return 1; }
	before=$(wc -l <$FB/rewrites)
	(cd / && sh -e $FB/$1.sh) >$FB/$1.out 2>&1 || { cat $FB/$1.sh $FB/$1.out; return 1; }
	during=$(($(wc -l <$FB/rewrites) - before))
	echo "$during rewrites of busy.dat during the recipe"
	[ $during -gt 0 ] && cmp /tmp/restore/www/index.html $FB/index.html && [ "$(zsvctl list)" = "no sessions" ]
}
for tool in restic borg tar; do
	check file-backups/$tool file_backup $tool
done

touch $FB/stop
wait $FB_WRITER
check file-backups/cleanup sh -c 'umount /var/tmp && umount /srv && umount /backup'
