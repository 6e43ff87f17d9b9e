#pragma once
// A seam for the crash-matrix tests: one count over the durable steps of every Lightweight IDE
// transaction (each completed compare-and-replace that created, replaced or removed a confined
// file: a state write, a marker or final write, a removal). `observer(n)` runs on the writing
// thread right after the n-th step completed; a test ends the process there to leave exactly n steps on disk.
// Nothing in the engine installs it.

#include <cstddef>
#include <functional>

namespace velmora::lightweight_ide {

// Replaces the process-wide confined-file stage hook; an empty observer removes it.
void observe_durable_steps(std::function<void(std::size_t step)> observer);

}  // namespace velmora::lightweight_ide
