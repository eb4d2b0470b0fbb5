/*
 * zsvdriver.h: the control ABI between the driver and its user-space clients.
 *
 * Clients compile this header too (as C or C++), so every record layout and command code
 * below is a contract: the asserts at the end pin each size, each field offset and each
 * code's encoding for x86-64. It includes nothing, so it builds in the kernel as well.
 */
#ifndef ZSVDRIVER_H
#define ZSVDRIVER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Session mode bits (snap_shot_request.mode, session_list.mode). */
#define CTS 1             /* track changed sectors of the origin device */
/* The modes are single bits combined by OR: a tracked session with a client-written backing file
   has mode 1 | 4 = 5, and its successful start is answered with 5 | 2 = 7. */
#define STARTED 2         /* added by the driver to the reply of a successful start */
#define USER_SPACE_FILE 4 /* backing store is a file written by a lent client thread */

/* Six commands carry this record and its size is part of their codes, so a field added or widened
   here changes those six codes as well as the layout, and clients must be rebuilt together with
   the driver. */
struct snap_shot_request {
	int id;
	int major;
	int minor;
	int mode;
	int active_sessions;
	char device_name[256];
	char device_path[4096];
	char backing_file[4096];
	char backing_dev[4096];
	/* An unsigned long takes 8 bytes on x86-64 but 4 on 32-bit x86, where the layout asserts below
	   stop the build. */
	unsigned long time;
	unsigned long long bfree;
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
};

/* Alignment leaves 4 bytes of padding after id and none at the end, where mode and error share the
   last 8 bytes. Consecutive records in an array are therefore exactly 72 bytes apart. */
struct session_list {
	int id;
	unsigned long time;
	unsigned long long changed_blocks;
	unsigned long block_size;
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
	int mode;
	int error;
};

struct session_list_request {
	int size;
	/* The records are reached through this pointer, so the command code holds 16, the size of the
	   request, however many records there are. */
	struct session_list *sl;
};

/* Three commands share this layout and thus the same size field; only their numbers, 26 to 28,
   tell them apart. */
struct get_string {
	int id;
	char string[4096];
};

/* A device minor can need 20 bits (see device_number_fits in types.h) but has 16 here: 65535 is
   the largest that fits, and 65537 would be stored as 1. The v2 record has room for the full
   range. */
struct change_record_usr {
	unsigned short major;
	unsigned short minor;
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

/* With four 8-byte fields there is no padding, but the step from one record to the next grows from
   24 to 32 bytes, so an array of one version cannot be read as the other. */
struct change_record_usr_v2 {
	unsigned long long major;
	unsigned long long minor;
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

struct change_recrod_request {
	int size;
	int tracking;
	int inqueue;
	struct change_record_usr *cru;
};

/* This request is as large as the first version, 24 bytes, because only the type behind the
   pointer differs. The size field cannot tell the two apart; the command numbers 29 and 42 do. */
struct change_recrod_request_v2 {
	int size;
	int tracking;
	int inqueue;
	struct change_record_usr_v2 *cru;
};

struct version_info {
	unsigned long long major;
	unsigned long long minor;
	unsigned long long maint;
	unsigned long long build;
};

struct set_cow_file {
	int id;
	int fd;
	char backing_file[4096];
};

/* The four ints fill 16 bytes, so user_addr is aligned without padding. It holds an address as an
   integer, which needs the 8-byte unsigned long of x86-64. */
struct q9_thread_info {
	int id;
	int session_id;
	int file_fd;
	int buffer_size;
	unsigned long user_addr;
};

/* C needs these typedefs to use the names without "struct"; C++ already has them as type names and
   accepts the repetition. */
typedef struct snap_shot_request snap_shot_request;
typedef struct session_list session_list;
typedef struct session_list_request session_list_request;
typedef struct get_string get_string;
typedef struct change_record_usr change_record_usr;
typedef struct change_record_usr_v2 change_record_usr_v2;
typedef struct change_recrod_request change_recrod_request;
typedef struct change_recrod_request_v2 change_recrod_request_v2;
typedef struct version_info version_info;
typedef struct set_cow_file set_cow_file;
typedef struct q9_thread_info q9_thread_info;

/*
 * Command codes: the standard ioctl encoding with direction "write" (1) for every command,
 * whatever the data really does, and type '*'. The size field is part of the code and is
 * not always what travels (GetVersion carries 8, the size of a pointer, but writes 32 bytes).
 */
#define ZSV_IOC_TYPE 0x2a /* '*' */
/* Bits 30-31 hold the direction, 16-29 the size, 8-15 the type and 0-7 the number. Nothing is
   masked, so a size must stay below 16384 and a number below 256, or it spills into the next
   field. For StartZV, 12616 is 0x3148 and 21 is 0x15: 0x40000000 | 0x31480000 | 0x2a00 | 0x15 =
   0x71482a15. */
#define ZSV_IOC(nr, size) \
	((1U << 30) | ((unsigned int)(size) << 16) | ((unsigned int)ZSV_IOC_TYPE << 8) | (unsigned int)(nr))

/* The numbers have gaps (24 and 43 have no entry here). Closing them by renumbering would change
   codes that clients have compiled in. */
#define ZSV_StartZV                ZSV_IOC(21, sizeof(struct snap_shot_request))
#define ZSV_StopZV                 ZSV_IOC(22, sizeof(struct snap_shot_request))
#define ZSV_GetZVList              ZSV_IOC(23, sizeof(struct session_list))
#define ZSV_GetZVDev               ZSV_IOC(25, sizeof(struct snap_shot_request))
#define ZSV_GetDevPath             ZSV_IOC(26, sizeof(struct get_string))
#define ZSV_GetBackingFile         ZSV_IOC(27, sizeof(struct get_string))
#define ZSV_GetSessionError        ZSV_IOC(28, sizeof(struct get_string))
#define ZSV_GetChangedRecords      ZSV_IOC(29, sizeof(struct change_recrod_request))
#define ZSV_UnblockChangeRecords   ZSV_IOC(30, sizeof(int))
#define ZSV_ListLokcs              ZSV_IOC(31, sizeof(int))
#define ZSV_GetVersion             ZSV_IOC(32, sizeof(void *))
#define ZSV_GetZVList2             ZSV_IOC(33, sizeof(struct session_list_request))
#define ZSV_GetZVListCount         ZSV_IOC(34, sizeof(int))
#define ZSV_Unload                 ZSV_IOC(35, sizeof(int))
#define ZSV_ErrorCTS               ZSV_IOC(36, sizeof(int))
#define ZSV_SetCowFile             ZSV_IOC(37, sizeof(struct set_cow_file))
#define ZSV_StartZV2               ZSV_IOC(38, sizeof(struct snap_shot_request))
#define ZSV_RunIOThread            ZSV_IOC(39, sizeof(struct q9_thread_info))
#define ZSV_ThreadWaitTimeout      ZSV_IOC(40, sizeof(struct snap_shot_request))
#define ZSV_NoThreadShutdown       ZSV_IOC(41, sizeof(struct snap_shot_request))
#define ZSV_GetChangedRecordsV2    ZSV_IOC(42, sizeof(struct change_recrod_request_v2))
/* The size follows the width of unsigned long: with 4 bytes the code would be 0x40042a2c instead
   of 0x40082a2c, and so a different command. */
#define ZSV_SetDefaultRequestFnAbs ZSV_IOC(44, sizeof(unsigned long))
#define ZSV_SetGetTaskIoprioFn     ZSV_IOC(45, sizeof(unsigned long))

/* The numbers GetVersion reports; the module's version string says the same. */
#define ZSV_VERSION_MAJOR 4
#define ZSV_VERSION_MINOR 6
#define ZSV_VERSION_MAINT 680
#define ZSV_VERSION_BUILD 446

#define ZSV_CONTROL_MAJOR 120 /* control character device, minors 0-255, "zsvdriver" */
/* blkdev_clone registers this major for the first snapshot and blkdev_unclone gives it up with the
   last. Session ids run from 1 to 255, so minor 0 is not used. */
#define ZSV_CLONE_MAJOR 121   /* snapshot block devices "zsv"N, minor N = session id */

#ifdef __cplusplus
}
#endif

/* ---- Layout contract (x86-64) ---- */
#ifdef __cplusplus
#define ZSV_ABI_ASSERT(cond) static_assert(cond, #cond)
#else
/* Both forms take the condition's own text as the message, so a failed build names the size,
   offset or code that moved. */
#define ZSV_ABI_ASSERT(cond) _Static_assert(cond, #cond)
#endif
/* The compiler builtin stands in for offsetof, which would need stddef.h in a header that includes
   nothing. */
#define ZSV_ABI_OFFSET(type, field, off) ZSV_ABI_ASSERT(__builtin_offsetof(struct type, field) == (off))

/* The size alone would not catch two fields of equal width changing places: swapping major and
   minor keeps 12616, and only the offset checks fail. */
ZSV_ABI_ASSERT(sizeof(struct snap_shot_request) == 12616);
ZSV_ABI_OFFSET(snap_shot_request, id, 0);
ZSV_ABI_OFFSET(snap_shot_request, major, 4);
ZSV_ABI_OFFSET(snap_shot_request, minor, 8);
ZSV_ABI_OFFSET(snap_shot_request, mode, 12);
ZSV_ABI_OFFSET(snap_shot_request, active_sessions, 16);
ZSV_ABI_OFFSET(snap_shot_request, device_name, 20);
ZSV_ABI_OFFSET(snap_shot_request, device_path, 276);
ZSV_ABI_OFFSET(snap_shot_request, backing_file, 4372);
ZSV_ABI_OFFSET(snap_shot_request, backing_dev, 8468);
/* The strings end at 20 + 256 + 3 * 4096 = 12564, which is not a multiple of 8, so 4 bytes of
   padding come before time. */
ZSV_ABI_OFFSET(snap_shot_request, time, 12568);
ZSV_ABI_OFFSET(snap_shot_request, bfree, 12576);
ZSV_ABI_OFFSET(snap_shot_request, sec_get_freez, 12584);
ZSV_ABI_OFFSET(snap_shot_request, nsec_get_freez, 12592);
ZSV_ABI_OFFSET(snap_shot_request, sec_froze, 12600);
ZSV_ABI_OFFSET(snap_shot_request, nsec_froze, 12608);

ZSV_ABI_ASSERT(sizeof(struct session_list) == 72);
ZSV_ABI_OFFSET(session_list, id, 0);
ZSV_ABI_OFFSET(session_list, time, 8);
ZSV_ABI_OFFSET(session_list, changed_blocks, 16);
ZSV_ABI_OFFSET(session_list, block_size, 24);
ZSV_ABI_OFFSET(session_list, sec_get_freez, 32);
ZSV_ABI_OFFSET(session_list, nsec_get_freez, 40);
ZSV_ABI_OFFSET(session_list, sec_froze, 48);
ZSV_ABI_OFFSET(session_list, nsec_froze, 56);
ZSV_ABI_OFFSET(session_list, mode, 64);
ZSV_ABI_OFFSET(session_list, error, 68);

ZSV_ABI_ASSERT(sizeof(struct session_list_request) == 16);
ZSV_ABI_OFFSET(session_list_request, size, 0);
ZSV_ABI_OFFSET(session_list_request, sl, 8);

ZSV_ABI_ASSERT(sizeof(struct get_string) == 4100);
ZSV_ABI_OFFSET(get_string, id, 0);
ZSV_ABI_OFFSET(get_string, string, 4);

ZSV_ABI_ASSERT(sizeof(struct change_recrod_request) == 24);
ZSV_ABI_OFFSET(change_recrod_request, size, 0);
ZSV_ABI_OFFSET(change_recrod_request, tracking, 4);
ZSV_ABI_OFFSET(change_recrod_request, inqueue, 8);
/* Three ints end at 12 and the pointer needs 8-byte alignment, hence 16. */
ZSV_ABI_OFFSET(change_recrod_request, cru, 16);
ZSV_ABI_ASSERT(sizeof(struct change_recrod_request_v2) == 24);
ZSV_ABI_OFFSET(change_recrod_request_v2, size, 0);
ZSV_ABI_OFFSET(change_recrod_request_v2, tracking, 4);
ZSV_ABI_OFFSET(change_recrod_request_v2, inqueue, 8);
ZSV_ABI_OFFSET(change_recrod_request_v2, cru, 16);

ZSV_ABI_ASSERT(sizeof(struct change_record_usr) == 24);
ZSV_ABI_OFFSET(change_record_usr, major, 0);
ZSV_ABI_OFFSET(change_record_usr, minor, 2);
ZSV_ABI_OFFSET(change_record_usr, start_sector, 8);
ZSV_ABI_OFFSET(change_record_usr, num_sectors, 16);

ZSV_ABI_ASSERT(sizeof(struct change_record_usr_v2) == 32);
ZSV_ABI_OFFSET(change_record_usr_v2, major, 0);
ZSV_ABI_OFFSET(change_record_usr_v2, minor, 8);
ZSV_ABI_OFFSET(change_record_usr_v2, start_sector, 16);
ZSV_ABI_OFFSET(change_record_usr_v2, num_sectors, 24);

ZSV_ABI_ASSERT(sizeof(struct version_info) == 32);
ZSV_ABI_OFFSET(version_info, major, 0);
ZSV_ABI_OFFSET(version_info, minor, 8);
ZSV_ABI_OFFSET(version_info, maint, 16);
ZSV_ABI_OFFSET(version_info, build, 24);

ZSV_ABI_ASSERT(sizeof(struct set_cow_file) == 4104);
ZSV_ABI_OFFSET(set_cow_file, id, 0);
ZSV_ABI_OFFSET(set_cow_file, fd, 4);
ZSV_ABI_OFFSET(set_cow_file, backing_file, 8);

ZSV_ABI_ASSERT(sizeof(struct q9_thread_info) == 24);
ZSV_ABI_OFFSET(q9_thread_info, id, 0);
ZSV_ABI_OFFSET(q9_thread_info, session_id, 4);
ZSV_ABI_OFFSET(q9_thread_info, file_fd, 8);
ZSV_ABI_OFFSET(q9_thread_info, buffer_size, 12);
ZSV_ABI_OFFSET(q9_thread_info, user_addr, 16);

/* Every code: direction 1, the size field of the table, type '*', its number. */
ZSV_ABI_ASSERT(ZSV_StartZV == 0x71482a15U);
/* The expected values are literals rather than uses of ZSV_IOC, so an edit to the macro, a number
   or a record's size is caught here. */
ZSV_ABI_ASSERT(ZSV_StopZV == 0x71482a16U);
ZSV_ABI_ASSERT(ZSV_GetZVList == 0x40482a17U);
ZSV_ABI_ASSERT(ZSV_GetZVDev == 0x71482a19U);
/* The size 4100 is 0x1004; with the direction bit, 0x4000 in the upper half, it gives 0x5004. */
ZSV_ABI_ASSERT(ZSV_GetDevPath == 0x50042a1aU);
ZSV_ABI_ASSERT(ZSV_GetBackingFile == 0x50042a1bU);
ZSV_ABI_ASSERT(ZSV_GetSessionError == 0x50042a1cU);
ZSV_ABI_ASSERT(ZSV_GetChangedRecords == 0x40182a1dU);
ZSV_ABI_ASSERT(ZSV_UnblockChangeRecords == 0x40042a1eU);
ZSV_ABI_ASSERT(ZSV_ListLokcs == 0x40042a1fU);
ZSV_ABI_ASSERT(ZSV_GetVersion == 0x40082a20U);
ZSV_ABI_ASSERT(ZSV_GetZVList2 == 0x40102a21U);
ZSV_ABI_ASSERT(ZSV_GetZVListCount == 0x40042a22U);
ZSV_ABI_ASSERT(ZSV_Unload == 0x40042a23U);
ZSV_ABI_ASSERT(ZSV_ErrorCTS == 0x40042a24U);
ZSV_ABI_ASSERT(ZSV_SetCowFile == 0x50082a25U);
ZSV_ABI_ASSERT(ZSV_StartZV2 == 0x71482a26U);
ZSV_ABI_ASSERT(ZSV_RunIOThread == 0x40182a27U);
ZSV_ABI_ASSERT(ZSV_ThreadWaitTimeout == 0x71482a28U);
ZSV_ABI_ASSERT(ZSV_NoThreadShutdown == 0x71482a29U);
ZSV_ABI_ASSERT(ZSV_GetChangedRecordsV2 == 0x40182a2aU);
ZSV_ABI_ASSERT(ZSV_SetDefaultRequestFnAbs == 0x40082a2cU);
ZSV_ABI_ASSERT(ZSV_SetGetTaskIoprioFn == 0x40082a2dU);

#undef ZSV_ABI_OFFSET
#undef ZSV_ABI_ASSERT
#endif /* ZSVDRIVER_H */
