// A bounded run of /bin/true against the floor: a plain fork, exec and wait of the same program.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "process/bounded_run.hpp"

extern char** environ;

namespace {

void BM_BoundedRunTrue(benchmark::State& state) {
  const velmora::process::CommandSpec spec("/bin/true");
  for (auto _ : state) {
    auto output = velmora::process::run_command(spec);
    if (!output) state.SkipWithError(output.error().text().c_str());
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_BoundedRunTrue)->Unit(benchmark::kMicrosecond);

void BM_PreparedBoundedRunTrue(benchmark::State& state) {
  const auto command = velmora::process::prepare_command(velmora::process::CommandSpec("/bin/true"));
  for (auto _ : state) {
    auto output = velmora::process::run_prepared_bounded_command(command, "/bin/true", 1'048'576);
    if (!output) state.SkipWithError(output.error().text().c_str());
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_PreparedBoundedRunTrue)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_ForkExecWaitTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
