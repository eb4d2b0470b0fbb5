// kernel_record.h: a zeroed kernel copy of one client record, freed with its scope, for the
// commands whose records are too large for the kernel's stack.
#pragma once
#include "kapi.h"

template <typename T> class kernel_record {
public:
	kernel_record() : rec_(static_cast<T *>(kapi_kzalloc(sizeof(T), KAPI_GFP_KERNEL))) {}
	~kernel_record() { kapi_kfree(rec_); }
	kernel_record(const kernel_record &) = delete;
	kernel_record &operator=(const kernel_record &) = delete;
	T *get() const { return rec_; } // null when the allocation failed
	T *operator->() const { return rec_; }
	[[nodiscard]] bool copy_in(unsigned long arg) const { return kapi_copy_from_user(rec_, arg, sizeof(T)) == 0; }
	[[nodiscard]] bool copy_out(unsigned long arg) const { return kapi_copy_to_user(arg, rec_, sizeof(T)) == 0; }

private:
	T *rec_;
};
