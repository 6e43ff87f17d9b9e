#pragma once
// Detached spawn: a child that outlives the engine command that started it (a project's
// server), in a process group of its own, with chosen standard outputs and optionally the
// two descriptors of its server-port lease.

#include <cstdint>
#include <optional>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "process/command_spec.hpp"

namespace velmora::process {

// A standard output of the child: the null device, or a descriptor the call takes over.
struct DetachedStdio {
  platform::UniqueFd fd;  // invalid: the null device
  static DetachedStdio null() { return {}; }
  static DetachedStdio from(platform::UniqueFd descriptor) { return {std::move(descriptor)}; }
};

// The server-port lease's two lock-file descriptors, handed to the child under the same
// numbers (each must be 3 or above).
struct InheritedFdPair {
  platform::UniqueFd first;
  platform::UniqueFd second;
};

// Starts the spec (environment as prepare_command gives it) with stdin from the null
// device, the given stdout and stderr, as leader of a new process group, and returns its
// pid at once. All descriptors handed in are consumed and closed in the engine in every
// outcome (the child keeps its own copies). The child is reaped by a thread of its own,
// "velmora-child-reaper", when it exits; if that thread can't be started the spawn still
// succeeds and the child is not reaped by the engine.
// A failed spawn is CommandIo with operation "spawn" and context " in `{cwd}`" (empty
// without cwd); with a pair, the lease is released first
// (ServerPortLease::release_after_failed_spawn) and a failed release makes the error
// "{spawn error}; additionally, {release error}".
Result<std::uint32_t> spawn_detached_with_stdio(const CommandSpec& spec, DetachedStdio stdout_choice,
                                                DetachedStdio stderr_choice,
                                                std::optional<InheritedFdPair> inherited = std::nullopt);

}  // namespace velmora::process
