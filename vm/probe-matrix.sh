#!/bin/bash
# probe-matrix.sh: after vm/module.sh has built the module for every supported kernel, print
# what each kernel offers by the probes of kernel/probes (their kapi_config.h), and fail when a
# probe gives the same answer on all of them: one that compiles nowhere is broken (its kernels
# silently take the fallback), one that compiles everywhere decides nothing and is dead code.
. "$(dirname "$0")/lib.sh"
status=0
for probe in "$REPO"/kernel/probes/*.c; do
	name=KAPI_HAVE_$(basename "$probe" .c | tr 'a-z' 'A-Z')
	offered="" lacking=""
	for kernel in $SUPPORTED_KERNELS; do
		config=$(module_build "$kernel")/kapi_config.h
		[ -e "$config" ] || { echo "vm: no module build for $kernel (run vm/module.sh for it)" >&2; exit 1; }
		if grep -qx "#define $name 1" "$config"; then offered+=" $kernel"; else lacking+=" $kernel"; fi
	done
	echo "$name: offered by${offered:- none}; not by${lacking:- none}"
	if [ -z "$offered" ] || [ -z "$lacking" ]; then
		echo "vm: $name gives the same answer on every supported kernel" >&2
		status=1
	fi
done
exit $status
