#pragma once
// Exclusive advisory whole-file locks (flock(2)) on an open file, taken at once or within a
// wait limit. A lock belongs to the open file description: it ends when every descriptor of
// it is closed, or on unlock. Blocks only in the polled wait, which sleeps between attempts
// and honours the interrupt.

#include <chrono>

#include "error/result.hpp"
#include "rt/wait.hpp"

namespace velmora::rt {

// True when the lock was taken, false when another open file description holds it. Any other
// failure is the system's error.
Result<bool> try_lock_exclusive(int fd);

// Takes the lock, polling every `poll` while another holder has it. Past `limit` the failure is
// an Io error of kind timed_out ("timed out after {limit} ms waiting for an exclusive file
// lock"); a stop request or checkpoint ends the wait with kind interrupted.
Status lock_exclusive_within(int fd, std::chrono::milliseconds limit, const Interrupt& interrupt = Interrupt::none(),
                             std::chrono::milliseconds poll = std::chrono::milliseconds{50});

// Releases the lock.
Status unlock_file(int fd);

}  // namespace velmora::rt
