#!/bin/bash
# module.sh: build zsvdriver.ko in the chroot against the headers of the kernel of this run,
# from a copy of kernel/ and driver/ in its own folder of $BUILD (the repository stays clean).
# Fails on any compiler, objtool or modpost warning, and when the module needs a symbol the
# kernel does not export.
. "$(dirname "$0")/lib.sh"
KVER=$(kver)
B=$MODULE_BUILD
mkdir -p "$B/driver" "$B/probes"
# mirror_sources SRC DST GLOB...: make DST's copies of SRC's files matching GLOB equal to them
# (a changed file is copied with a fresh time, so make rebuilds it) and drop copies of files
# deleted since; objects and the header Kbuild generates stay for incremental builds.
mirror_sources() {
	local src=$1 dst=$2 f; shift 2
	# $* unquoted: the globs expand in each folder ("*.mod.c" is Kbuild's own)
	(cd "$dst" && for f in $*; do
		case $f in *.mod.c | kapi_config.h) continue ;; esac
		[ ! -f "$f" ] || [ -e "$src/$f" ] || rm -f "$f"
	done)
	(cd "$src" && for f in $*; do [ ! -f "$f" ] || cmp -s "$f" "$dst/$f" || cp "$f" "$dst/$f"; done)
}
mirror_sources "$REPO/kernel" "$B" Kbuild Makefile '*.c' '*.h' '*.sh' pahole-cxx
mirror_sources "$REPO/kernel/probes" "$B/probes" '*.c'
mirror_sources "$REPO/driver" "$B/driver" '*.h' '*.cpp'
log=$B/build.log
set +e
in_root make -C "/zsv/${B#"$VM_DIR"/}" KDIR="/lib/modules/$KVER/build" -j"$(nproc)" ${V:+V=$V} </dev/null >"$log" 2>&1
rc=$?
set -e
if [ $rc -ne 0 ] || grep -qE 'warning:|WARNING:|error:|ERROR:' "$log"; then
	grep -E -B2 -A4 'warning:|WARNING:|error:|ERROR:' "$log" | head -n 80 >&2
	echo "vm: module build for $KVER failed (full log: $log)" >&2
	exit 1
fi
