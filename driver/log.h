// log.h: every message of the driver goes to the kernel log as "zsv: ERROR: ..." or
// "zsv: INFO: ...", the module prefix passed as the first %s of the format.
#pragma once
#include "kapi.h"

#define ZSV_PREFIX "zsv"

#define zsv_err(fmt, ...) kapi_printk(KAPI_LOG_ERR, "%s: ERROR: " fmt, ZSV_PREFIX, ##__VA_ARGS__)
#define zsv_info(fmt, ...) kapi_printk(KAPI_LOG_INFO, "%s: INFO: " fmt, ZSV_PREFIX, ##__VA_ARGS__)
// Some "INFO" texts go out at warning level.
#define zsv_warn_info(fmt, ...) kapi_printk(KAPI_LOG_WARNING, "%s: INFO: " fmt, ZSV_PREFIX, ##__VA_ARGS__)
