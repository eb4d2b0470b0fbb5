// client_error.h: why a client operation failed, as a value: which command (or which
// step of reaching the driver), the error number, and what else the driver told us.
#pragma once
#include <string>

namespace zsv {

struct ClientError {
	std::string operation; // the command's name ("GetVersion") or the step ("open /dev/zsvdriver")
	int error = 0;         // the error number: the negated result of the driver, or errno
	std::string detail;    // the session's error text or a reason, empty when there is none

	// One line: "<operation> failed: error <n> (<text>)[: <detail>]".
	std::string message() const;
};

} // namespace zsv
