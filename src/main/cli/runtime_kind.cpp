/*
 * Sorts subcommands into runtime kinds by name and gives each kind its resource limits.
 * `runtime_resources` takes what `runtime_kind` returns, so a new subcommand needs a change here
 * only if the multi-thread default doesn't suit it.
 */
#include "cli/runtime_kind.hpp"

#include <array>
#include <string_view>

namespace velmora::cli {

RuntimeKind runtime_kind(const Commands& command) {
  static constexpr std::array<std::string_view, 9> current_thread = {"monitor-server-memory",
                                                                     "inspect-server-memory-batch",
                                                                     "monitor-idea-builds",
                                                                     "monitor-idea-builds-batch",
                                                                     "scan-processes",
                                                                     "discover-ides",
                                                                     "discover-toolchains",
                                                                     "watch-build-accelerator",
                                                                     "watch-build-accelerator-batch"};
  if (command.name == "measure-project-build-memory") return RuntimeKind::build_memory;
  for (auto name : current_thread) {
    if (command.name == name) return RuntimeKind::current_thread;
  }
  // The group's name alone doesn't decide: one nested command runs on the current thread, the
  // others fall through to the default. The size is tested before `front()`, which must not be
  // called on an empty vector.
  if (command.name == "transfer" && command.nested.size() == 1 &&
      command.nested.front().name == "request-signing-worker") {
    return RuntimeKind::current_thread;
  }
  return RuntimeKind::multi_thread;
}

RuntimeResources runtime_resources(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::build_memory:
      // The stack size is 2 × 1,048,576 = 2,097,152 bytes.
      return {.worker_threads = false, .blocking_thread_cap = 8, .blocking_stack_bytes = 2u << 20};
    case RuntimeKind::current_thread:
      return {.worker_threads = false};
    case RuntimeKind::multi_thread:
      return {.worker_threads = true};
  }
  // Reached only with a value outside the enumeration, as the switch returns for each of its
  // kinds.
  return {};
}

}  // namespace velmora::cli
