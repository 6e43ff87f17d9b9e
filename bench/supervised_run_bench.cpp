// A supervised run of /bin/true (plain and behind the exec gate) against the floor of a plain
// fork, exec and wait. The supervised run cannot finish before its group was seen empty
// twice 50 ms apart, so about 50 ms is its own floor.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "fork_exec_baseline.hpp"

#include "process/gated_run.hpp"
#include "process/supervised_run.hpp"

namespace {

using namespace velmora::process;

void BM_SupervisedRunTrue(benchmark::State& state) {
  auto command = prepare_command(CommandSpec("/bin/true"));
  command.new_session = true;
  for (auto _ : state) {
    auto result = run_prepared_bounded_command_with_cancellation(
        command, "/bin/true", 1'048'576, std::nullopt, std::nullopt, std::nullopt, nullptr,
        [](const SupervisedProcessIdentity&) -> velmora::Status { return velmora::ok(); });
    if (!result) state.SkipWithError(result.error().error.text().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SupervisedRunTrue)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_GatedRunTrue(benchmark::State& state) {
  const CommandSpec spec("/bin/true");
  for (auto _ : state) {
    auto result = run_command_supervised_with_exec_gate(spec, {}, std::nullopt, std::nullopt, std::nullopt, nullptr);
    if (!result) state.SkipWithError(result.error().error.text().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_GatedRunTrue)->Unit(benchmark::kMillisecond)->Iterations(40);

BENCHMARK(fork_exec_wait_true)->Name("BM_ForkExecWaitTrue")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
