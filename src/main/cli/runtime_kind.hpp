#pragma once
// The runtime a subcommand runs on. Here it chooses resources only: the engine's threads are
// made when work needs them, so the choice decides the limits the run may use.

#include <cstddef>

#include "cli/records.hpp"

namespace velmora::cli {

enum class RuntimeKind {
  build_memory,    // measure-project-build-memory: its own small blocking pool
  current_thread,  // long-running monitors, scans, discoveries, watches, the signing worker
  multi_thread,    // everything else
};

RuntimeKind runtime_kind(const Commands& command);

struct RuntimeResources {
  bool worker_threads = true;            // tasks may run on threads besides the driving one
  std::size_t blocking_thread_cap = 0;   // 0: the runtime's default
  std::size_t blocking_stack_bytes = 0;  // 0: the system's default
};

RuntimeResources runtime_resources(RuntimeKind kind);

}  // namespace velmora::cli
