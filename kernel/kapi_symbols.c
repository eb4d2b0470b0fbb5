// SPDX-License-Identifier: GPL-2.0
/* kapi_symbols.c: what the driver may learn about kernel code: the symbol holding an address,
 * whether indirect-branch tracking is enforced, and whether code starts with ENDBR64. */
#include <asm/cpufeature.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include "kapi.h"

/* sprint_symbol writes "name+0xoffset/0xsize", followed by " [module]" for module code, or
 * only the address in hex when no symbol holds it. */
int kapi_lookup_symbol(unsigned long addr, char *name, unsigned long size, unsigned long *offset)
{
	char text[KSYM_SYMBOL_LEN];
	char *plus, *slash;
	size_t name_len;

	sprint_symbol(text, addr);
	plus = strchr(text, '+');
	if (!plus || strncmp(plus, "+0x", 3) != 0)
		return 0;
	slash = strchr(plus, '/');
	if (!slash)
		return 0;
	*slash = '\0';
	if (kstrtoul(plus + 3, 16, offset))
		return 0;
	name_len = plus - text;
	if (size) {
		if (name_len >= size)
			name_len = size - 1;
		memcpy(name, text, name_len);
		name[name_len] = '\0';
	}
	return 1;
}

int kapi_ibt_enforced(void)
{
	return cpu_feature_enabled(X86_FEATURE_IBT);
}

int kapi_code_begins_with_endbr(unsigned long addr)
{
	const u32 endbr64 = 0xfa1e0ff3; /* f3 0f 1e fa, little-endian */
	u32 insn;

	if (copy_from_kernel_nofault(&insn, (const void *)addr, sizeof(insn)))
		return 0;
	return insn == endbr64;
}
