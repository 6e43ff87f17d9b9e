// A bounded run of /bin/true against the floor: a plain fork, exec and wait of the same program.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "fork_exec_baseline.hpp"

#include "process/bounded_run.hpp"

namespace {

// The spec is built once outside the loop; run_command takes it from spec to result on each pass,
// and all of that is timed.
void BM_BoundedRunTrue(benchmark::State& state) {
  const velmora::process::CommandSpec spec("/bin/true");
  for (auto _ : state) {
    auto output = velmora::process::run_command(spec);
    if (!output) state.SkipWithError(output.error().text().c_str());
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_BoundedRunTrue)->Unit(benchmark::kMicrosecond);

// prepare_command runs once before the loop, so its cost stays out of the timing and only the run
// itself is measured.
void BM_PreparedBoundedRunTrue(benchmark::State& state) {
  const auto command = velmora::process::prepare_command(velmora::process::CommandSpec("/bin/true"));
  for (auto _ : state) {
    auto output = velmora::process::run_prepared_bounded_command(command, "/bin/true", 1'048'576);
    if (!output) state.SkipWithError(output.error().text().c_str());
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_PreparedBoundedRunTrue)->Unit(benchmark::kMicrosecond);

// Shares the microsecond unit of the two runs above, so the three times compare directly.
BENCHMARK(fork_exec_wait_true)->Name("BM_ForkExecWaitTrue")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
