/*
 * kapi.h: the only way the driver reaches its kernel.
 *
 * The driver's C++ never includes a kernel header. Everything it needs from the kernel is
 * declared here as opaque types and C functions, each with one line saying the kernel
 * semantics it promises. Two kernels implement it: the Linux binding (kernel/) with real
 * kernel calls, and the user-space kernel (sim/) for tests. When they disagree, the Linux
 * kernel is right and the sim is fixed.
 *
 * Context rules, as in Linux: "may sleep" functions must not be called with a spinlock
 * held or from a bio completion; the sim aborts when they are.
 */
#ifndef ZSV_KAPI_H
#define ZSV_KAPI_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Kernel objects the driver only points at ---- */
struct bio;
struct bio_set;
struct block_device;
struct block_device_operations;
struct file;
struct gendisk;
struct kmem_cache;
struct page;

typedef unsigned int kapi_dev_t;            /* major << 20 | minor */
typedef long long kapi_loff_t;              /* file position */
typedef unsigned long long kapi_sector_t;   /* 512-byte sectors */
typedef unsigned char kapi_blk_status_t;    /* BLK_STS_* */
typedef unsigned int kapi_gfp_t;
typedef void (*kapi_submit_bio_fn)(struct bio *bio);
typedef void (*kapi_bio_end_io_fn)(struct bio *bio);

/* ---- Errors: the kernel's numbers ---- */
#define KAPI_EPERM 1
#define KAPI_EINTR 4
#define KAPI_EIO 5
#define KAPI_ENXIO 6
#define KAPI_EAGAIN 11
#define KAPI_ENOMEM 12
#define KAPI_EACCES 13
#define KAPI_EBUSY 16
#define KAPI_ENODEV 19
#define KAPI_EINVAL 22
#define KAPI_ENOTTY 25
#define KAPI_ENOSPC 28
#define KAPI_EOPNOTSUPP 95
#define KAPI_ERESTARTSYS 512

#define KAPI_BLK_STS_OK 0
#define KAPI_BLK_STS_IOERR 10
#define KAPI_BLK_STS_AGAIN 12 /* a REQ_NOWAIT bio that would have had to wait */

#define KAPI_PAGE_SIZE 4096UL
#define KAPI_NR_CPUS 8192 /* the configured maximum of Debian's amd64 kernels */

/* ---- Allocation ---- */
/* Allocation modes (the kernel's GFP_*), optionally or-ed with the modifiers below. */
#define KAPI_GFP_KERNEL 1u /* may sleep, may start I/O and enter file systems */
#define KAPI_GFP_NOIO 2u   /* may sleep, starts no I/O: bio submission paths */
#define KAPI_GFP_NOFS 3u   /* may sleep and start I/O, never enters a file system */
#define KAPI_GFP_ATOMIC 4u /* never sleeps, may use the atomic reserves */
#define KAPI_GFP_NOWAIT 5u /* never sleeps, no reserves */
#define KAPI_GFP_MODE_MASK 0xffu
#define KAPI_GFP_HIGH 0x100u   /* __GFP_HIGH: may dip into the emergency reserves */
#define KAPI_GFP_NOWARN 0x200u /* __GFP_NOWARN: no allocation-failure warning */

void *kapi_kmalloc(unsigned long size, kapi_gfp_t gfp);  /* NULL on failure; sleeps per gfp */
void *kapi_kzalloc(unsigned long size, kapi_gfp_t gfp);  /* as kmalloc, memory zeroed */
void kapi_kfree(const void *p);                          /* NULL is ignored; any context */

/* Slab caches. flags: KAPI_SLAB_* */
#define KAPI_SLAB_HWCACHE_ALIGN 1u  /* objects aligned to the hardware cache line */
#define KAPI_SLAB_RECLAIM_ACCOUNT 2u /* counted as reclaimable memory */
struct kmem_cache *kapi_kmem_cache_create(const char *name, unsigned int size, unsigned int flags); /* may sleep; NULL on failure */
void kapi_kmem_cache_destroy(struct kmem_cache *cache);     /* may sleep; every object must be freed */
void *kapi_kmem_cache_alloc(struct kmem_cache *cache, kapi_gfp_t gfp); /* NULL on failure */
void kapi_kmem_cache_free(struct kmem_cache *cache, void *obj);        /* any context */

/* Pages: order 0, 4096 bytes. */
struct page *kapi_alloc_page(kapi_gfp_t gfp);        /* alloc_page; NULL on failure */
void kapi_free_page(struct page *page);              /* __free_page; any context */
void *kapi_page_address(struct page *page);          /* kernel address, NULL if it has none */
unsigned long kapi_page_private(struct page *page);  /* page_private: a word for the owner */
void kapi_set_page_private(struct page *page, unsigned long value);

/* ---- Locks ---- */
/* Storage for kernel lock objects, embedded in the driver's records; sizes are upper
 * bounds that both kernels check at build time, with room for a lockdep kernel's (a mutex
 * and an rwsem there are 136 and 144 bytes). name identifies the lock's class (for the
 * sim's lock-order checking; ignored by Linux without lockdep). */
#define KAPI_OPAQUE(bytes) struct { unsigned long long opaque[(bytes) / 8]; }
/* The lock types are capabilities for clang's thread-safety analysis (C++ only), and their
 * functions acquire and release them, so that the analysis can check what they guard. */
#if defined(__clang__) && defined(__cplusplus)
#define KAPI_THREAD_SAFETY(attribute) __attribute__((attribute))
#else
#define KAPI_THREAD_SAFETY(attribute)
#endif
#define KAPI_LOCK(tag, bytes, kind) \
	struct KAPI_THREAD_SAFETY(capability(kind)) tag { unsigned long long opaque[(bytes) / 8]; }
typedef KAPI_LOCK(kapi_spinlock, 64, "spinlock") kapi_spinlock_t;
typedef KAPI_LOCK(kapi_semaphore, 128, "semaphore") kapi_semaphore_t;
typedef KAPI_LOCK(kapi_mutex, 192, "mutex") kapi_mutex_t;
typedef KAPI_LOCK(kapi_rwsem, 192, "rw_semaphore") kapi_rwsem_t;
typedef KAPI_OPAQUE(128) kapi_wait_queue_head_t;
typedef KAPI_OPAQUE(128) kapi_completion_t;
#define KAPI_ACQUIRE(lock) KAPI_THREAD_SAFETY(acquire_capability(lock))
#define KAPI_ACQUIRE_SHARED(lock) KAPI_THREAD_SAFETY(acquire_shared_capability(lock))
#define KAPI_TRY_ACQUIRE(success, lock) KAPI_THREAD_SAFETY(try_acquire_capability(success, lock))
#define KAPI_RELEASE(lock) KAPI_THREAD_SAFETY(release_capability(lock))
#define KAPI_RELEASE_SHARED(lock) KAPI_THREAD_SAFETY(release_shared_capability(lock))

void kapi_spin_lock_init(kapi_spinlock_t *lock, const char *name);
unsigned long kapi_spin_lock_irqsave(kapi_spinlock_t *lock) KAPI_ACQUIRE(lock); /* disables local interrupts; returns their state */
void kapi_spin_unlock_irqrestore(kapi_spinlock_t *lock, unsigned long flags) KAPI_RELEASE(lock);

void kapi_sema_init(kapi_semaphore_t *sem, int count, const char *name);
void kapi_down(kapi_semaphore_t *sem) KAPI_ACQUIRE(sem);                     /* may sleep, uninterruptibly */
int kapi_down_interruptible(kapi_semaphore_t *sem) KAPI_TRY_ACQUIRE(0, sem); /* may sleep; 0, or -EINTR when a signal arrived */
int kapi_down_trylock(kapi_semaphore_t *sem) KAPI_TRY_ACQUIRE(0, sem);       /* never sleeps; 0 when taken, 1 when not */
void kapi_up(kapi_semaphore_t *sem) KAPI_RELEASE(sem);                       /* any context */

void kapi_mutex_init(kapi_mutex_t *mutex, const char *name);
void kapi_mutex_lock(kapi_mutex_t *mutex) KAPI_ACQUIRE(mutex);                     /* may sleep */
int kapi_mutex_lock_interruptible(kapi_mutex_t *mutex) KAPI_TRY_ACQUIRE(0, mutex); /* may sleep; 0 or -EINTR */
void kapi_mutex_unlock(kapi_mutex_t *mutex) KAPI_RELEASE(mutex);                   /* by the task that locked it */

void kapi_init_rwsem(kapi_rwsem_t *sem, const char *name);
void kapi_down_read(kapi_rwsem_t *sem) KAPI_ACQUIRE_SHARED(sem); /* may sleep */
void kapi_up_read(kapi_rwsem_t *sem) KAPI_RELEASE_SHARED(sem);
void kapi_down_write(kapi_rwsem_t *sem) KAPI_ACQUIRE(sem);       /* may sleep */
void kapi_up_write(kapi_rwsem_t *sem) KAPI_RELEASE(sem);

/* ---- Waiting ---- */
/* A wait condition, re-evaluated by the waiter after every wake-up; must not sleep. */
typedef int (*kapi_wait_cond_fn)(void *arg);
void kapi_init_waitqueue_head(kapi_wait_queue_head_t *wq, const char *name);
void kapi_wake_up(kapi_wait_queue_head_t *wq);               /* wake_up: all non-exclusive waiters and one exclusive; any context */
void kapi_wake_up_interruptible(kapi_wait_queue_head_t *wq); /* wake_up_interruptible; any context */
/* wait_event_timeout: may sleep, uninterruptibly; >0 cond held, 0 timed out. */
long kapi_wait_event_timeout(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg, unsigned int timeout_ms);
/* wait_event_interruptible: may sleep; 0 once cond holds, -ERESTARTSYS on a signal. */
int kapi_wait_event_interruptible(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg);
/* wait_event_interruptible_timeout: may sleep; >0 cond held, 0 timed out, -ERESTARTSYS on a signal. */
long kapi_wait_event_interruptible_timeout(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg,
					   unsigned int timeout_ms);

void kapi_init_completion(kapi_completion_t *c, const char *name);
void kapi_complete(kapi_completion_t *c);  /* one more done; wakes one waiter; any context */
/* wait_for_completion_timeout: may sleep; consumes one done; 1 if it came, 0 on timeout. */
int kapi_wait_for_completion_timeout(kapi_completion_t *c, unsigned int timeout_ms);

/* ---- Time and scheduling ---- */
struct kapi_timespec { long long tv_sec; long tv_nsec; };
void kapi_ktime_get_coarse_real_ts64(struct kapi_timespec *ts); /* coarse wall-clock time */
void kapi_msleep(unsigned int ms);   /* may sleep */
void kapi_cond_resched(void);        /* voluntary preemption point; may sleep */
void kapi_io_schedule(void);         /* yield once, accounted as I/O wait; may sleep */

/* ---- Log ---- */
#define KAPI_LOG_ERR 3
#define KAPI_LOG_WARNING 4
#define KAPI_LOG_INFO 6
/* printk at the given level; printf conversions (%s %d %u %ld %lu %lld %llu %p %x). Any context. */
void kapi_printk(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* vsnprintf: writes at most size bytes with the NUL; returns the length it wanted. */
int kapi_snprintf(char *buf, unsigned long size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* ---- User memory (the calling task's address space) ---- */
unsigned long kapi_copy_from_user(void *to, unsigned long from, unsigned long n); /* may sleep; bytes NOT copied */
unsigned long kapi_copy_to_user(unsigned long to, const void *from, unsigned long n); /* may sleep; bytes NOT copied */

/* ---- The current task ---- */
int kapi_current_pid(void);                    /* task id (the kernel's pid of the thread) */
void kapi_current_comm(char comm[16]);         /* get_task_comm: the command name, NUL-terminated */
int kapi_current_capable_sys_admin(void);      /* capable(CAP_SYS_ADMIN) */
/* 1 if the current task or one of its ancestors (walking real_parent links, never a
 * tracer's, stopping at a task without parent or with pid 0) has task id pid. */
int kapi_current_has_ancestor(int pid);
/* Makes the current task a lent IO thread, for good: PF_NOFREEZE | PF_LOCAL_THROTTLE, the
 * command name comm (cut to 15 characters), nice -19, SIG_IGN for all 64 signal actions of
 * its process (SIGKILL and SIGSTOP included), and the signals already queued for it and its
 * process flushed with the pending-signal flag (flush_signals). */
void kapi_current_become_io_thread(const char *comm);
/* While the block layer's submit loop runs for the current task: the first bio of the
 * list of bios submitted from inside the current submit call (current->bio_list[0]);
 * NULL when that list is empty or the task is not in the loop. */
struct bio *kapi_current_pending_bios(void);

/* ---- Bios ---- */
#define KAPI_REQ_OP_READ 0u
#define KAPI_REQ_OP_WRITE 1u
#define KAPI_REQ_OP_FLUSH 2u
#define KAPI_REQ_OP_DISCARD 3u
#define KAPI_REQ_NOWAIT (1u << 21) /* the submitter may not be made to wait */
#define KAPI_REQ_ATOMIC (1u << 27) /* an atomic write: reaches the disk whole, never split */
kapi_sector_t kapi_bio_sector(const struct bio *bio);              /* bi_iter.bi_sector */
void kapi_bio_set_sector(struct bio *bio, kapi_sector_t sector);
unsigned int kapi_bio_size(const struct bio *bio);                  /* bi_iter.bi_size, bytes left */
unsigned int kapi_bio_opf(const struct bio *bio);                   /* bi_opf: op in the low 8 bits, flags above */
void kapi_bio_set_opf(struct bio *bio, unsigned int opf);
struct block_device *kapi_bio_bdev(const struct bio *bio);          /* bi_bdev */
/* bio_set_dev: retarget at bdev, clear BIO_REMAPPED, move the cgroup association. */
void kapi_bio_set_dev(struct bio *bio, struct block_device *bdev);
void *kapi_bio_private(const struct bio *bio);
void kapi_bio_set_private(struct bio *bio, void *private_data);
kapi_bio_end_io_fn kapi_bio_end_io(const struct bio *bio);
void kapi_bio_set_end_io(struct bio *bio, kapi_bio_end_io_fn end_io);
kapi_blk_status_t kapi_bio_status(const struct bio *bio);
void kapi_bio_set_status(struct bio *bio, kapi_blk_status_t status);
struct bio *kapi_bio_next(const struct bio *bio);                   /* bi_next, for bio lists */
void kapi_bio_set_next(struct bio *bio, struct bio *next);
/* Rewind the iterator over the whole vector table: bi_idx 0, bi_bvec_done 0, bi_size size. */
void kapi_bio_reset_iter(struct bio *bio, unsigned int size);
/* bio_alloc_bioset from bs, or from the kernel's fs_bio_set when bs is NULL; NULL on failure. */
struct bio *kapi_bio_alloc(struct block_device *bdev, unsigned short nr_vecs, unsigned int opf,
			   kapi_gfp_t gfp, struct bio_set *bs);
void kapi_bio_put(struct bio *bio);                                 /* drop a reference; any context */
unsigned int kapi_bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off); /* bytes added */
/* Charge the bio to the root cgroup of its device's queue, holding it for the bio's life. */
void kapi_bio_associate_root_blkg(struct bio *bio);
void kapi_bio_endio(struct bio *bio);                               /* complete; any context */
void kapi_bio_inc_remaining(struct bio *bio);  /* one more completion owed, without the chain flag */
/* bio_split: the first sectors of bio as a new bio from bs; NULL on failure. */
struct bio *kapi_bio_split(struct bio *bio, int sectors, kapi_gfp_t gfp, struct bio_set *bs);
void kapi_bio_chain(struct bio *bio, struct bio *parent);           /* parent completes after bio */
/* submit_bio_noacct: remap a partition's sector to the disk, then, inside a submit loop,
 * queue on the task's pending list; otherwise run the loop. */
void kapi_submit_bio_noacct(struct bio *bio);
/* One segment of a bio: at most one page. */
struct kapi_bio_segment { struct page *page; unsigned int offset; unsigned int len; };
/* bio_for_each_segment from the current iterator; stops early when fn returns non-zero,
 * returning that value; 0 after the last segment. */
int kapi_bio_for_each_segment(struct bio *bio, int (*fn)(void *arg, const struct kapi_bio_segment *seg), void *arg);
/* bio_for_each_segment_all: every vector the bio owns, whatever its iterator. */
void kapi_bio_for_each_segment_all(struct bio *bio, void (*fn)(void *arg, const struct kapi_bio_segment *seg), void *arg);

/* bioset_init with BIOSET_NEED_BVECS and BIOSET_NEED_RESCUER, no front pad: bios taken
 * from it inside submit_bio_noacct make progress while earlier ones wait on the task's
 * pending list. May sleep; NULL on failure. */
struct bio_set *kapi_bioset_create(unsigned int pool_size);
void kapi_bioset_destroy(struct bio_set *bs);                 /* bioset_exit and free; NULL is ignored */

/* A worker in process context that passes the bios handed to it on to submit_bio_noacct,
 * in the order given, under one plug per batch. Its per-CPU workqueue is WQ_MEM_RECLAIM, so that
 * writeback handed to it makes progress under memory pressure. */
struct kapi_bio_deferral;
struct kapi_bio_deferral *kapi_bio_deferral_create(const char *name); /* may sleep; NULL on failure */
/* Submits every bio still handed over, waits for the worker and frees; NULL is ignored.
 * No bio may be handed over once this has begun. */
void kapi_bio_deferral_destroy(struct kapi_bio_deferral *deferral);
/* Hands bio over for submission by the worker; any context, never fails. */
void kapi_bio_defer(struct kapi_bio_deferral *deferral, struct bio *bio);

/* ---- Block devices and disks ---- */
#define KAPI_MAJOR(dev) ((unsigned int)((dev) >> 20))
#define KAPI_MINOR(dev) ((unsigned int)((dev) & 0xfffffu))
#define KAPI_MKDEV(ma, mi) ((kapi_dev_t)(((unsigned int)(ma) << 20) | (unsigned int)(mi)))

/* bdev_file_open_by_dev(dev, BLK_OPEN_READ, no holder): 0 and *file, or a negative error. May sleep. */
long kapi_bdev_open_by_dev(kapi_dev_t dev, struct file **file);
struct block_device *kapi_file_bdev(struct file *bdev_file);
void kapi_bdev_fput(struct file *bdev_file);                 /* close what kapi_bdev_open_by_dev opened, synchronously (the device is no longer open on return); may sleep */
kapi_dev_t kapi_bdev_dev(const struct block_device *bdev);   /* bd_dev */
struct gendisk *kapi_bdev_disk(const struct block_device *bdev);    /* bd_disk, NULL if it has none */
kapi_sector_t kapi_bdev_start_sect(const struct block_device *bdev); /* first sector on its disk */
kapi_sector_t kapi_bdev_nr_sectors(const struct block_device *bdev); /* length in sectors */
int kapi_bdev_is_zoned(const struct block_device *bdev); /* bdev_is_zoned: its disk is zoned */
/* Under the device's bd_fsfreeze_mutex, look at its holder: the mounted file system's
 * block size (>0), 0 when nothing holds the device, -1 when a holder is not a file system,
 * -2 when file systems of one type share it (the holder is their type, not one of them). */
int kapi_bdev_fs_block_size(struct block_device *bdev);
void kapi_bdev_lock_freeze(struct block_device *bdev);   /* take bd_fsfreeze_mutex; may sleep */
void kapi_bdev_unlock_freeze(struct block_device *bdev);
int kapi_bdev_freeze(struct block_device *bdev);          /* bdev_freeze: 0 or negative; may sleep */
int kapi_bdev_thaw(struct block_device *bdev);            /* bdev_thaw: 0 or negative; may sleep */
int kapi_bdev_write_and_wait(struct block_device *bdev);  /* filemap_write_and_wait_range over the whole mapping */
int kapi_blkdev_issue_flush(struct block_device *bdev);   /* flush the volatile cache: 0 or negative; a device without one answers 0 or -EOPNOTSUPP */
int kapi_sync_blockdev(struct block_device *bdev);        /* write back and wait; may sleep */
int kapi_bdev_has_submit_bio(const struct block_device *bdev);       /* BD_HAS_SUBMIT_BIO */
void kapi_bdev_set_has_submit_bio(struct block_device *bdev, int on); /* bdev_set_flag / bdev_clear_flag */

unsigned int kapi_disk_major(const struct gendisk *disk);
unsigned int kapi_disk_first_minor(const struct gendisk *disk);
unsigned int kapi_disk_minors(const struct gendisk *disk);
struct block_device *kapi_disk_part0(const struct gendisk *disk);    /* the whole-disk device */
const struct block_device_operations *kapi_disk_fops(const struct gendisk *disk);
/* With preemption disabled: disk->fops = fops, and BD_HAS_SUBMIT_BIO on the whole-disk
 * device set exactly when fops has a submit_bio. */
void kapi_disk_switch_fops(struct gendisk *disk, const struct block_device_operations *fops);
/* Clear BD_HAS_SUBMIT_BIO on the whole-disk device and on every partition device of disk
 * (its partition table walked under RCU); never sleeps, callable in bio submission. */
void kapi_disk_clear_has_submit_bio(struct gendisk *disk);
/* Calls fn for every device in disk's partition table (the whole disk first), as the kernel
 * walks disk->part_tbl: a partition numbered outside the disk's minors included, one that a
 * removal took out of the table not. fn may sleep; so may this. */
void kapi_disk_for_each_bdev(struct gendisk *disk, void (*fn)(struct block_device *bdev, void *arg), void *arg);
/* synchronize_rcu_tasks: returns once every task that was, at the call, between testing a
 * device's BD_HAS_SUBMIT_BIO in __submit_bio and calling through its disk's table, or in any
 * other stretch of code that does not sleep, has left it. May sleep (for long). */
void kapi_synchronize_submitters(void);
/* rcu_read_lock / rcu_read_unlock: a read-side section, in which the caller may not sleep.
 * kapi_synchronize_submitters waits for every section begun before it too, since a task in
 * one never switches out voluntarily. */
void kapi_rcu_read_lock(void);
void kapi_rcu_read_unlock(void);
/* A reference that keeps the disk's structure (its table pointer, partition table and
 * whole-disk device) valid after its removal, until the put: get_device / put_device; and
 * one on the module of its operations table (its driver, whose table and code a held disk
 * still leads into), so that the driver cannot be unloaded meanwhile. The caller has the
 * disk open. Returns that module, which the put is given back. */
struct module *kapi_disk_get_ref(struct gendisk *disk);
void kapi_disk_put_ref(struct gendisk *disk, struct module *owner);
void *kapi_disk_private(const struct gendisk *disk);                 /* private_data */
void kapi_disk_set_private(struct gendisk *disk, void *private_data);

unsigned long kapi_fops_size(void);                                   /* sizeof(struct block_device_operations) */
kapi_submit_bio_fn kapi_fops_submit_bio(const struct block_device_operations *fops);
void kapi_fops_set_submit_bio(struct block_device_operations *fops, kapi_submit_bio_fn fn);

/* Snapshot disks: bio-based, one minor, no partition scan, operations = the snapshot
 * device's (virt_request and the clone_* entry points below), queue limits of one 4 KiB
 * segment per request (max sectors 8, max_segments 1, segment size and boundaries 4096,
 * DMA alignment 511: direct I/O in whole sectors), no write cache, no discard, no write-zeroes. */
int kapi_register_blkdev(unsigned int major, const char *name);     /* 0 or negative; may sleep */
void kapi_unregister_blkdev(unsigned int major, const char *name);
struct gendisk *kapi_clone_disk_alloc(void);                         /* blk_alloc_disk; may sleep; NULL on failure */
/* Fill in (major, minor, name, capacity, private data and queuedata) and device_add_disk. 0 or negative. */
int kapi_clone_disk_add(struct gendisk *disk, unsigned int major, unsigned int minor, const char *name,
			kapi_sector_t capacity, void *private_data);
void kapi_del_gendisk(struct gendisk *disk);  /* waits for requests in flight; may sleep */
void kapi_put_disk(struct gendisk *disk);

/* ---- Files (the backing file, in the lending task) ---- */
struct file *kapi_fget(int fd);      /* reference on the calling process's descriptor; NULL if none */
void kapi_fput(struct file *file);   /* may sleep */
#define KAPI_FILE_HAS_READ 1u
#define KAPI_FILE_HAS_WRITE 2u
#define KAPI_FILE_HAS_READ_ITER 4u
#define KAPI_FILE_HAS_WRITE_ITER 8u
#define KAPI_FILE_HAS_FALLOCATE 16u
unsigned int kapi_file_ops(const struct file *file);  /* which f_op entries exist: KAPI_FILE_HAS_* */
#define KAPI_FILE_MODE_REGULAR 1u /* S_ISREG of the file's inode */
#define KAPI_FILE_MODE_READ 2u    /* opened with FMODE_READ */
#define KAPI_FILE_MODE_WRITE 4u   /* opened with FMODE_WRITE */
#define KAPI_FILE_MODE_APPEND 8u  /* O_APPEND: every write lands at the end */
unsigned int kapi_file_mode(const struct file *file); /* KAPI_FILE_MODE_* */
/* Trades this opening's own write access to its inode for a denial of write access (the
 * i_writecount rule by which exec protects a running binary): from then on an open for
 * writing, a truncate by path and so every other change of the bytes fail with -ETXTBSY,
 * while this file still writes. 0; -ETXTBSY when another opening holds write access;
 * -EBADF when this one does not. */
int kapi_file_deny_other_writers(struct file *file);
void kapi_file_allow_other_writers(struct file *file); /* undoes the denial; before the last fput */
/* Where the file's bytes lie: struct fiemap_extent's layout, byte offsets and lengths. */
struct kapi_file_extent {
	unsigned long long logical;  /* in the file */
	unsigned long long physical; /* on the file system's device */
	unsigned long long length;
	unsigned long long reserved64[2];
	unsigned int flags;          /* KAPI_FILE_EXTENT_* */
	unsigned int reserved[3];
};
#define KAPI_FILE_EXTENT_LAST 0x1u
#define KAPI_FILE_EXTENT_UNWRITTEN 0x800u /* allocated, reads as zeros: nothing written there yet */
/* The file's extents from byte start on, as FS_IOC_FIEMAP gives them (i_op->fiemap with
 * FIEMAP_FLAG_SYNC), stored in the calling process's memory at ubuf, room for max records:
 * the number stored, or a negative error (-EOPNOTSUPP: the file system has no fiemap). May sleep. */
long kapi_file_extents(struct file *file, unsigned long long start, unsigned long ubuf, unsigned int max);
kapi_dev_t kapi_file_sb_dev(const struct file *file); /* s_dev of the file's super block: its file system's device */
kapi_loff_t kapi_file_size(const struct file *file);  /* i_size_read */
/* FMODE_NOCMTIME on this opening: its writes no longer update the inode's times, so that
 * they change nothing but the file's data blocks (no inode or log writes follow them). */
void kapi_file_keep_times(struct file *file);
/* The file's transfers, checked as vfs_read and vfs_write check them: the opening's access
 * (-EBADF without it), rw_verify_area (the range, the security hook, fsnotify's permission
 * events), freeze protection for writes, fsnotify's access and modify events after.
 * f_op->read / f_op->write at *pos with a user address; bytes or negative; *pos advanced. May sleep. */
long kapi_file_read(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos);
long kapi_file_write(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos);
/* f_op->read_iter / write_iter through vfs_iter_read / vfs_iter_write (the same checks, a
 * synchronous kiocb with the file's iocb flags and the task's I/O priority) over one user
 * buffer; *pos advanced when > 0. May sleep. */
long kapi_file_read_iter(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos);
long kapi_file_write_iter(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos);
/* What direct I/O of the file needs its positions, lengths and memory aligned to, in bytes
 * (the larger of statx's STATX_DIOALIGN pair); 0 when the file cannot do direct I/O through
 * read_iter. May sleep. */
unsigned int kapi_file_direct_io_align(struct file *file);
/* Completion of a direct transfer: the bytes moved or a negative error. Runs in any context,
 * interrupt context included: it may not sleep. */
typedef void (*kapi_file_done_fn)(void *arg, long result);
/* A direct, asynchronous read of len bytes of the file at pos into the data of bio from its
 * byte at on, as the loop driver reads with direct I/O: the file's read_iter with a kiocb
 * of IOCB_DIRECT | IOCB_NOWAIT and a completion, over the bio's own pages, nothing through
 * the page cache. It never waits for the page cache to write the range back: where that
 * would be needed (bytes written through the page cache since their last writeback) it
 * ends at once with -EAGAIN; -EAGAIN may also come in done, from a device queue that had
 * no room, and done may report fewer bytes than asked. The caller then reads the bytes
 * another way. 1: under way, done(arg, result) runs once, later; 0: it ended at once with
 * *result (bytes, or a negative error: -EINVAL when pos, len or the bio's memory are not
 * aligned as the file's direct I/O needs, -ENOMEM, -EAGAIN) and done does not run. It
 * allocates with GFP_NOIO (it may wait for reclaim, which starts no I/O for it) and does
 * not take the inode's lock if it cannot at once. */
int kapi_file_read_bio_direct(struct file *file, kapi_loff_t pos, struct bio *bio, unsigned int at, unsigned int len,
			      kapi_file_done_fn done, void *arg, long *result);
/* A direct, asynchronous write of the data of the bios linked through bi_next from bios on
 * (each whole, from its iterator), one after another, to the file at pos, as the loop driver
 * writes a request of several bios with direct I/O: the file's write_iter with a kiocb of
 * IOCB_DIRECT and a completion over the bios' own pages, under the file system's freeze
 * protection until it ends. It may sleep (block allocation, the writeback of the range's
 * cached pages). 1: under way, done(arg, result) runs once, maybe before the call returns;
 * 0: it ended at once with *result (bytes, which may be fewer than asked, or a negative
 * error: -EINVAL when the file does no direct I/O or pos, the lengths or the memory are not
 * aligned as it needs, -ENOMEM) and done does not run. It allocates with GFP_NOIO. */
int kapi_file_write_bios_direct(struct file *file, kapi_loff_t pos, struct bio *bios, kapi_file_done_fn done, void *arg,
				long *result);
#define KAPI_FALLOC_FL_ZERO_RANGE 0x10
long kapi_file_fallocate(struct file *file, int mode, kapi_loff_t offset, kapi_loff_t len); /* f_op->fallocate; may sleep */

/* ---- The control device ---- */
/* register_chrdev_region + cdev over minors 0..minors-1 with the control device's file
 * operations (cow_open, cow_release, cow_ioctl_unlocked, and read, write, poll and mmap
 * that do nothing), owned by this module. 0 or negative. */
int kapi_register_control_device(unsigned int major, unsigned int minors, const char *name);
void kapi_unregister_control_device(unsigned int major, unsigned int minors, const char *name);

/* ---- Symbols and code ---- */
/* The kernel symbol holding addr: its name (NUL-terminated, cut to size) and addr's offset
 * into it. 1 when found, 0 when no symbol holds addr. */
int kapi_lookup_symbol(unsigned long addr, char *name, unsigned long size, unsigned long *offset);
int kapi_ibt_enforced(void);                   /* indirect-branch tracking is on for kernel code */
int kapi_code_begins_with_endbr(unsigned long addr); /* the 4 bytes at addr are ENDBR64 */

/* ---- Red-black trees (layout of the kernel's struct rb_node and rb_root) ---- */
struct kapi_rb_node {
	unsigned long rb_parent_color;
	struct kapi_rb_node *rb_right;
	struct kapi_rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));
struct kapi_rb_root { struct kapi_rb_node *rb_node; };
/* rb_link_node: hang node as a red leaf at *link below parent. */
static inline void kapi_rb_link_node(struct kapi_rb_node *node, struct kapi_rb_node *parent,
				     struct kapi_rb_node **link)
{
	node->rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = 0;
	*link = node;
}
void kapi_rb_insert_color(struct kapi_rb_node *node, struct kapi_rb_root *root); /* rebalance after a link */
void kapi_rb_erase(struct kapi_rb_node *node, struct kapi_rb_root *root);
struct kapi_rb_node *kapi_rb_first(const struct kapi_rb_root *root);             /* leftmost, NULL if empty */

/* ==== Entry points the driver provides to its kernel ==== */
int zsv_init(void);   /* module init: 0 or negative */
void zsv_exit(void);  /* module exit */
/* The control device's file operations. */
int cow_open(void);
int cow_release(void);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
/* The snapshot disks' block device operations. */
void virt_request(struct bio *bio);
int clone_open_blkdev(struct gendisk *disk, unsigned int mode);
void clone_close_blkdev_void(struct gendisk *disk);
int clone_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);

#ifdef __cplusplus
}
#endif
#endif /* ZSV_KAPI_H */
