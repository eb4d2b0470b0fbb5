// zsvctl_in_sim.h: runs zsvctl's command line against the driver in the user-space kernel
// and keeps what it said, for tests that check a whole command's outcome.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "tools/client_sim/sim_transport.h"
#include "tools/zsvctl/zsvctl_cli.h"

namespace zsv {

struct Outcome {
	int exit_code;
	std::string out;
	std::string err;
};

inline Outcome zsvctl(const std::vector<std::string> &args)
{
	std::ostringstream out, err;
	int code = run_zsvctl(args, open_sim_control, out, err);
	return {code, out.str(), err.str()};
}

} // namespace zsv
