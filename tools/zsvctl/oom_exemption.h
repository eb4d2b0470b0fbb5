// oom_exemption.h: keeping the OOM killer away from a process. The session process lends
// the driver a staging buffer in its own memory; the OOM reaper unmaps a chosen victim's
// private memory even when the victim cannot die (the lent thread ignores SIGKILL), and
// copies staged there would become zero pages written to the backing file as such.
#pragma once
#include "tools/client/result.h"

namespace zsv {

// Sets the calling process's oom_score_adj to -1000 (never chosen), as such daemons do.
// Needs CAP_SYS_RESOURCE; children forked later inherit it, children forked before do not.
Result<void> exempt_from_oom_killer();

} // namespace zsv
