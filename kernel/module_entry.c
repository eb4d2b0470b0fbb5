// SPDX-License-Identifier: GPL-2.0
/* module_entry.c: the module's identity and its init and exit, which hand over to the
 * driver's zsv_init and zsv_exit. */
#include <linux/init.h>
#include <linux/module.h>
#include "kapi.h"

static int __init zsvdriver_init(void)
{
	return zsv_init();
}

static void __exit zsvdriver_exit(void)
{
	zsv_exit();
}

module_init(zsvdriver_init);
module_exit(zsvdriver_exit);
MODULE_LICENSE("GPL");
MODULE_VERSION("4.6.680 build 446");
MODULE_DESCRIPTION("Linux Zesvane Driver");
