// fixed_iterations.h: a fixed iteration count for a benchmark, taken from the environment,
// so that a run under an instruction counter does the same work every time. Every
// benchmark also reports "ops", the operations its timed loop performed, from which the
// count per operation follows.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace zsvbench {

// ZSV_BENCH_OPS=n runs each benchmark for about n operations, in whole iterations of
// OpsPerIteration operations each; without it the library picks the count by time.
template <long long OpsPerIteration> void fixed_iterations_from_env(benchmark::internal::Benchmark *b)
{
	const char *ops = std::getenv("ZSV_BENCH_OPS");
	if (!ops)
		return;
	const long long wanted = std::atoll(ops) / OpsPerIteration;
	b->Iterations(wanted > 0 ? wanted : 1);
}

// The operations done, as a total ("ops") and as time per operation ("per_op").
inline void report_ops(benchmark::State &state, long long ops_per_iteration)
{
	const double ops = static_cast<double>(state.iterations()) * static_cast<double>(ops_per_iteration);
	state.counters["ops"] = benchmark::Counter(ops);
	state.counters["per_op"] = benchmark::Counter(ops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	state.SetItemsProcessed(static_cast<long long>(ops));
}

} // namespace zsvbench
