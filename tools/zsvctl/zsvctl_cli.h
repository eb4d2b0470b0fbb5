// zsvctl_cli.h: zsvctl's command line, separate from main() so that tests run it against
// the user-space kernel and read what it prints and returns.
#pragma once
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/client/result.h"
#include "tools/client/transport.h"
#include "tools/zsvctl/workflows.h"

namespace zsv {

enum ExitCode : int {
	kExitOk = 0,
	kExitFailure = 1, // a command failed or the driver could not be reached
	kExitUsage = 2,   // the command line was wrong
};

// Opens the way to the driver: the device node in the real tool, the sim in tests.
using TransportOpener = std::function<Result<std::unique_ptr<Transport>>()>;

// Runs zsvctl with args (the program name excluded): data on out, one-line errors on err.
// The subcommands on a snapshot run the system's workflows.
int run_zsvctl(const std::vector<std::string> &args, const TransportOpener &open_transport, std::ostream &out,
	       std::ostream &err);
// The same with the snapshot subcommands handed to workflows instead.
int run_zsvctl(const std::vector<std::string> &args, const TransportOpener &open_transport,
	       const Workflows &workflows, std::ostream &out, std::ostream &err);

} // namespace zsv
