// client_error.cpp: the one-line text of a failed client operation.
#include "tools/client/client_error.h"

#include <system_error>

namespace zsv {

std::string ClientError::message() const
{
	std::string line = operation + " failed: error " + std::to_string(error) + " (" +
			   std::generic_category().message(error) + ")";
	if (!detail.empty())
		line += ": " + detail;
	return line;
}

} // namespace zsv
