// oom_exemption.cpp: the write of /proc/self/oom_score_adj.
#include "tools/zsvctl/oom_exemption.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tools/zsvctl/fd.h"

namespace zsv {

// Opens the calling process's own score file under /proc and writes the value as text in a single
// write. A failed open, or a write that takes fewer bytes than the whole string, comes back as an
// error.
Result<void> exempt_from_oom_killer()
{
	static constexpr char kPath[] = "/proc/self/oom_score_adj";
	static constexpr char kNever[] = "-1000";
	Fd adj(::open(kPath, O_WRONLY | O_CLOEXEC));
	if (adj.get() < 0 || ::write(adj.get(), kNever, std::strlen(kNever)) != static_cast<ssize_t>(std::strlen(kNever)))
		return ClientError{"set oom_score_adj to -1000", errno,
				   "the session process must be safe from the OOM killer, which would wipe staged copies"};
	return {};
}

} // namespace zsv
