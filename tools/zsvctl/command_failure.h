// command_failure.h: how a subcommand says that it failed: one line on err, and with --json
// one JSON object on out as well.
#pragma once
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/client/client_error.h"

namespace zsv {

// error as one line on err; returns zsvctl's exit code for it.
int fail(std::ostream &err, const ClientError &error);

using NamedFields = std::vector<std::pair<std::string, std::string>>;

// A failure as one JSON object: its result, the fields that name what was worked on, the error.
void write_failure_json(std::ostream &out, const std::string &message, const NamedFields &fields);

// A failure said on err, and with --json on out too.
int refuse(std::ostream &out, std::ostream &err, bool json, const std::string &message, const NamedFields &fields);

} // namespace zsv
