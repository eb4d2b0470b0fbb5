// atomic.h: the kernel's atomic_t, for flags and counters read without locks.
// Built on the compiler's atomics, which are plain lock-prefixed instructions on x86-64 in
// both kernels, so no kernel call is needed. Sequentially consistent, like the kernel's
// value-returning atomics.
#pragma once

struct atomic_t {
	int counter;
};

inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
inline int atomic_fetch_add(int i, atomic_t *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
inline void atomic_inc(atomic_t *v) { atomic_add_return(1, v); }
inline void atomic_dec(atomic_t *v) { atomic_add_return(-1, v); }
inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t *v) { return atomic_add_return(-1, v); }
inline bool atomic_dec_and_test(atomic_t *v) { return atomic_add_return(-1, v) == 0; }
inline int atomic_xchg(atomic_t *v, int i) { return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST); }
// The value found: it was old, and is now i, exactly when the two are equal.
inline int atomic_cmpxchg(atomic_t *v, int old, int i)
{
	__atomic_compare_exchange_n(&v->counter, &old, i, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

// A word-sized pointer published by a plain store and read by a plain load from any context.
template <typename T> inline T read_once(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> inline void write_once(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
// A pointer to data made before it is published: the reader that loads it sees that data.
template <typename T> inline T load_acquire(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> inline void store_release(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
