#!/bin/bash
# initramfs.sh: the guest image: static busybox, the kernel modules the tests need (with their
# dependencies, decompressed), the guest tools with their libraries, zsvdriver.ko, the static
# guest programs, the guest tests of tests/vm with their helpers, and the init that runs them.
. "$(dirname "$0")/lib.sh"
KVER=$(kver)
S=$OUT/initramfs
rm -rf "$S"
mkdir -p "$S"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,mnt,tmp,etc,run,lib/modules,zsv/bin,zsv/tests}
cp "$ROOT/usr/bin/busybox" "$S/bin/busybox"

: >"$S/etc/modules.order"
for ko in $(in_root modprobe -S "$KVER" --show-depends -a $GUEST_MODULES </dev/null |
	awk '$1=="insmod" {print $2}'); do
	name=$(basename "$ko"); name=${name%.xz}; name=${name%.zst}; name=${name%.ko}
	[ -e "$S/lib/modules/$name.ko" ] && continue
	case $ko in
	*.xz) xz -dc "$ROOT$ko" >"$S/lib/modules/$name.ko" ;;
	*.zst) zstd -qdc "$ROOT$ko" >"$S/lib/modules/$name.ko" ;;
	*) cp "$ROOT$ko" "$S/lib/modules/$name.ko" ;;
	esac
	echo "$name" >>"$S/etc/modules.order"
done

# guest tools from the chroot, each with the libraries ldd lists (one chroot entry for all);
# xfs_io shows a file's extents and shuts a file system down under a backing file; fstrim and
# blkdiscard send discards and zeroes during a session
tools="/usr/sbin/mke2fs /usr/sbin/e2fsck /usr/sbin/mkfs.xfs /usr/sbin/xfs_repair /usr/bin/fio /usr/sbin/dmsetup
	/usr/sbin/lvm /usr/sbin/blockdev /usr/sbin/fsfreeze /usr/sbin/losetup /usr/sbin/sfdisk /usr/bin/kmod
	/usr/sbin/xfs_io /usr/sbin/fstrim /usr/sbin/blkdiscard"
# restic and borg for the README's file-level backup recipes. borg is Python: the interpreter,
# its standard library and the installed packages, whose extension modules ldd reads too.
python_trees="/usr/lib/python3.13 /usr/lib/python3/dist-packages /etc/python3.13"
tools="$tools /usr/bin/restic /usr/bin/borg /usr/bin/python3.13 $(in_root find $python_trees -name '*.so' </dev/null)"
for f in $(in_root sh -c 'for b; do
		if [ -e "$b" ]; then echo "$b"; ldd "$b" 2>/dev/null | grep -oE "/[^ ]+\.so[^ ]*"; else echo "missing $b" >&2; fi
	done' sh $tools </dev/null | sort -u); do
	mkdir -p "$S$(dirname "$f")"
	cp -L "$ROOT$f" "$S$f"
done
for d in $python_trees; do
	mkdir -p "$S$(dirname "$d")"
	cp -a "$ROOT$d" "$S$(dirname "$d")/"
done
ln -sf python3.13 "$S/usr/bin/python3"
ln -sf mke2fs "$S/usr/sbin/mkfs.ext4"
ln -sf ../bin/kmod "$S/usr/sbin/modinfo"
cp "$ROOT/etc/mke2fs.conf" "$S/etc/"
cp "$ROOT/etc/passwd" "$ROOT/etc/group" "$S/etc/" # borg names the user in each archive

# the project's own files without debug information (the build folders keep it)
strip --strip-debug -o "$S/zsv/zsvdriver.ko" "$MODULE_BUILD/zsvdriver.ko"
for p in $GUEST_PROGRAMS; do strip --strip-debug -o "$S/zsv/bin/$(basename "$p")" "$BUILD/host/$p"; done
cp "$REPO"/tests/vm/*.sh "$S/zsv/tests/"
cp "$REPO/vm/check.sh" "$S/zsv/"
cp "$REPO/README.md" "$S/zsv/" # its recipes run as written
cp "$REPO/vm/guest-init.sh" "$S/init"
chmod +x "$S/init"
(cd "$S" && find . | cpio -o -H newc --quiet | gzip -1) >"$OUT/initramfs.cpio.gz"
cp "$(kernel_image "$KVER")" "$OUT/vmlinuz"
