// reset.h: how each part of the user-space kernel returns to its boot state, called in
// order by sim::reset(), and what the core asks of the block layer half at unload.
#pragma once
#include <memory>
#include <vector>

namespace sim {

struct Process;

void reset_memory();         // injections and counters off, leaked objects freed
void reset_lock_order();     // observed lock-order pairs forgotten
void reset_log();            // captured log emptied
void reset_tasks();          // fresh init and test tasks, pids from the start
void reset_files();          // every descriptor of every process closed
void reset_control_device(); // no control device, module not loaded
void reset_symbols();        // the default symbol table, indirect-branch tracking off

// Processes of the tasks created since the last reset.
std::vector<std::shared_ptr<Process>> live_processes();

// Block layer half: snapshot disks open right now.
int open_snapshot_disks();

} // namespace sim
