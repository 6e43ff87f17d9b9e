#pragma once
// Waiting for and reaping one child through its pidfd. Nothing here waits for any other
// process: the engine never reaps globally.

#include <signal.h>

#include <expected>
#include <optional>

#include "error/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::process {

// The raw wait status (as waitpid would report it) of an exit report of waitid.
int raw_wait_status(const siginfo_t& info) noexcept;

// Reaps the child behind the pidfd if it has exited, without blocking: its raw wait
// status, or nothing while it still runs.
std::expected<std::optional<int>, IoError> try_reap(int pidfd);

// Hands an unreaped child to a thread of its own ("velmora-child-reaper") that waits for
// its exit and reaps it, ignoring the outcome. Returns false when the thread cannot be
// started: the engine then does not reap that child.
bool reap_in_background(platform::UniqueFd pidfd);

}  // namespace velmora::process
