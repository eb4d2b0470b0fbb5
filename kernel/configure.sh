#!/bin/sh
# configure.sh: decide what differs between kernels from what this kernel's headers offer, not
# from its version (a distribution may backport a feature into an older kernel): each probe
# in probes/ is a snippet that compiles only on a kernel offering one thing. Writes a header
# defining KAPI_HAVE_<PROBE> for each probe that compiles, and rewrites it only when that
# changes, so a rebuild for the same kernel recompiles nothing. What each probe's compiler said
# is kept in OUTPUT.log.
# usage: configure.sh OUTPUT PROBE_DIR CC CFLAGS... (the C compiler and flags of the module)
out=$1 probes=$2
shift 2
tmp=$out.tmp
# The flags must compile a plain snippet, or every probe would fail and choose a fallback.
if ! printf '#include <linux/module.h>\n' | "$@" -fsyntax-only -x c - 2>"$tmp"; then
	echo "configure.sh: the kernel's headers do not compile with these flags:" >&2
	cat "$tmp" >&2
	rm -f "$tmp"
	exit 1
fi
: >"$out.log"
{
	echo "/* kapi_config.h: what this kernel offers the binding, found by configure.sh. */"
	for probe in "$probes"/*.c; do
		name=KAPI_HAVE_$(basename "$probe" .c | tr 'a-z' 'A-Z')
		echo "== $probe" >>"$out.log"
		if "$@" -fsyntax-only "$probe" 2>>"$out.log"; then
			echo "#define $name 1"
		else
			echo "/* $name: not offered */"
		fi
	done
} >"$tmp"
if cmp -s "$tmp" "$out"; then rm -f "$tmp"; else mv "$tmp" "$out"; fi
