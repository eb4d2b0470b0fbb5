// SPDX-License-Identifier: GPL-2.0
/* kapi_task.c: the kernel log, user-memory copies and what the driver reads or changes of the
 * current task (identity, capability, ancestry, the lent IO thread's setup, the block layer's
 * pending-bio list). */
#include <linux/bio.h>
#include <linux/capability.h>
#include <linux/printk.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include "kapi.h"

void kapi_printk(int level, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk_emit(0, level, NULL, fmt, args);
	va_end(args);
}

int kapi_snprintf(char *buf, unsigned long size, const char *fmt, ...)
{
	va_list args;
	int len;

	va_start(args, fmt);
	len = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return len;
}

unsigned long kapi_copy_from_user(void *to, unsigned long from, unsigned long n)
{
	return copy_from_user(to, (const void __user *)from, n);
}

unsigned long kapi_copy_to_user(unsigned long to, const void *from, unsigned long n)
{
	return copy_to_user((void __user *)to, from, n);
}

int kapi_current_pid(void)
{
	return current->pid;
}

void kapi_current_comm(char comm[16])
{
	char name[TASK_COMM_LEN];

	static_assert(TASK_COMM_LEN == 16);
	get_task_comm(name, current);
	memcpy(comm, name, TASK_COMM_LEN);
}

int kapi_current_capable_sys_admin(void)
{
	return capable(CAP_SYS_ADMIN);
}

int kapi_current_has_ancestor(int pid)
{
	struct task_struct *task, *parent;
	int found = 0;

	rcu_read_lock();
	for (task = current; task && task->pid != 0; task = parent) {
		if (task->pid == pid) {
			found = 1;
			break;
		}
		/* real_parent: under ptrace, parent is the tracer, which says nothing of where the
		 * task comes from */
		parent = rcu_dereference(task->real_parent);
		if (parent == task)
			break;
	}
	rcu_read_unlock();
	return found;
}

void kapi_current_become_io_thread(const char *comm)
{
	struct task_struct *task = current;
	int sig;

	task_lock(task);
	task->flags |= PF_NOFREEZE | PF_LOCAL_THROTTLE;
	/* __set_task_comm is not exported; this is its store, under the same lock */
	strscpy_pad(task->comm, comm, sizeof(task->comm));
	task_unlock(task);
	set_user_nice(task, -19);

	spin_lock_irq(&task->sighand->siglock);
	for (sig = 0; sig < _NSIG; sig++)
		task->sighand->action[sig].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&task->sighand->siglock);
	/* Signals queued before the actions became SIG_IGN stay queued (only sigaction's SIG_IGN
	 * discards them), and any recalc_sigpending would raise TIF_SIGPENDING from them again,
	 * ending every interruptible wait of the serve loop at once: drop them and the flag. */
	flush_signals(task);
}

struct bio *kapi_current_pending_bios(void)
{
	struct bio_list *lists = current->bio_list;

	return lists ? lists[0].head : NULL;
}
