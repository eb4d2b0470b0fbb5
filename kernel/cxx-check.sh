#!/bin/sh
# cxx-check.sh: fail when a C++ object needs runtime support a kernel module cannot have: a
# global constructor (the module loader would silently never run it), unwind tables,
# thread-local data, or C++ runtime and libgcc helpers that modpost would find undefined.
# usage: cxx-check.sh NM READELF file.o
nm=$1 readelf=$2 obj=$3
ctor_sections='init_array|fini_array|ctors|dtors|'
# KASAN registers an object's globals from a constructor of the compiler's (_sub_I_<priority>_<n>),
# which the module loader of such a kernel runs (CONFIG_CONSTRUCTORS): its sections are fine
# unless C++ static initialisation (_GLOBAL__sub_I_*) put its own there too.
if $nm "$obj" | grep -qE ' _sub_I_[0-9]+_[0-9]+$' && ! $nm "$obj" | grep -q ' _GLOBAL__sub_[ID]_'; then
	ctor_sections=''
fi
bad_sections=$($readelf -SW "$obj" | grep -oE "\.(${ctor_sections}eh_frame|gcc_except_table|tbss|tdata)[^ ]*" | sort -u)
bad_symbols=$($nm -u "$obj" | awk '{print $2}' | grep -E '^(__cxa_|__gxx_|_Unwind_|__dso_handle|_ZSt|_ZNSt|_ZTI|_ZTS|__stack_chk_fail_local|__stack_chk_guard$|_GLOBAL_OFFSET_TABLE_|atexit|__popcount|__clz|__ctz|__ffs|__parity|__(u)?(div|mod)ti3|_Znw|_Zna|_Zdl|_Zda)')
if [ -n "$bad_sections$bad_symbols" ]; then
	echo "cxx-check: $obj: forbidden sections: $bad_sections; forbidden undefined symbols: $bad_symbols" >&2
	exit 1
fi
