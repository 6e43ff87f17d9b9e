// A supervised run of /bin/true (plain and behind the exec gate) against the floor of a plain
// fork, exec and wait. The supervised run cannot finish before its group was seen empty
// twice 50 ms apart, so about 50 ms is its own floor.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "process/gated_run.hpp"
#include "process/supervised_run.hpp"

extern char** environ;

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

void BM_ForkExecWaitTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve("/bin/true", argv, environ);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ForkExecWaitTrue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
