// backing_file_io.h: backing-file access. Data moves between bio pages and the backing file through
// staging areas in the buffer the client lent, because the file's operations take user
// addresses; writes gather into runs that reach the file in few large writes.
#pragma once
#include "kapi.h"
#include "types.h"

struct user_buffer {
	unsigned long addr; // in the lending process
	int size;
	int pos;            // bytes held, from the start; 0: empty
	int dirty;          // held bytes not yet written
	kapi_loff_t file_pos;    // file position just past the held bytes
};

// Directions of bvec_to_file_f_op and buf_to_file_f_op.
constexpr u64 KFC_READ = 0;
constexpr u64 KFC_WRITE = 1;

// Move one segment between its page and the file at p. The segment's length, or 0. A read
// that misses the area fills it from p with at most fill bytes (0: a whole area), the bytes
// from p that the caller expects to read next.
[[nodiscard]] ssize_t bvec_to_file_f_op(u64 rw, file *file, user_buffer *ub, const kapi_bio_segment *seg, kapi_loff_t p,
			  ssize_t fill = 0);
// One positional transfer between user memory m and the file. s, or >= need, or 0.
[[nodiscard]] ssize_t buf_to_file_f_op(int rw, file *file, unsigned long m, kapi_loff_t p, ssize_t s, ssize_t need);
[[nodiscard]] int flush_ub(file *file, user_buffer *ub, int reset); // 1 ok, 0 failed
// Logs a transfer of s bytes (at least need of them) between user memory m and the file at
// q that ended with ret, in the words of its kind of failure.
void log_failed_transfer(int rw, unsigned long m, kapi_loff_t q, ssize_t s, ssize_t need, long ret);

// Whether a lent descriptor's file can be a session's backing file, and if not, why.
enum class backing_refusal { none, not_regular, not_read_write, append, other_writers };
// Makes file the session's backing file: a regular file opened for reading and writing
// without O_APPEND (a pipe would block the thread for ever, an appending file would put
// every copy at its end), of which no other opening holds write access; from then on no
// other may take it, since a truncate or a hole punched by another process would turn
// copies into zeros that read back as success. Nothing is changed when refused.
[[nodiscard]] backing_refusal claim_backing_file(file *file);
// Gives other writers their access back and drops the reference of a claimed file.
void kernel_close_file(file *file);

// Coherence between two areas over one file: whether ub's run holds all, or any, of the
// bytes [p, p + len), and forgetting a clean run whose file bytes are about to change.
[[nodiscard]] bool ub_covers(const user_buffer *ub, kapi_loff_t p, kapi_loff_t len);
[[nodiscard]] bool ub_overlaps(const user_buffer *ub, kapi_loff_t p, kapi_loff_t len);
void ub_drop(user_buffer *ub);
