// sim_transport.h: the transport into the user-space kernel, so that the client library
// and zsvctl's logic run against the whole driver in tests. Commands run as the calling
// thread's sim task, as a real ioctl runs as the calling process.
#pragma once
#include <memory>

#include "tools/client/result.h"
#include "tools/client/transport.h"

namespace zsv {

// Opens the sim's control device; error kDriverNotLoaded (ENXIO) while the module is not
// loaded, as the real node answers then.
Result<std::unique_ptr<Transport>> open_sim_control();

} // namespace zsv
