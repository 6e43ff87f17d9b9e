#pragma once
// A seam for the crash-matrix tests: one count over the durable steps of a Minimal UI Theme run
// (a temporary sibling written and synced, an exchange, a rename or an unlink of a bound project
// entry). `observer(n)` runs on the calling thread right after the n-th step; a test driver ends
// the process there to leave exactly n steps on disk. Nothing in the engine installs it.

#include <cstddef>
#include <functional>

namespace velmora::theme::minimal {

// Replaces the process-wide observer; an empty one removes it.
void observe_durable_steps(std::function<void(std::size_t step)> observer);
void note_durable_step();

}  // namespace velmora::theme::minimal
