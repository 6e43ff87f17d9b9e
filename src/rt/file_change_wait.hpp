#pragma once
// A sleep that ends early when a watched file changes: a reader at the end of a file pauses
// its poll period but reads again as soon as something is written.

#include "platform/file_change.hpp"
#include "rt/wait.hpp"

namespace velmora::rt {

// As sleep_until, but Wake::ready as soon as the watch reports a change (pending changes stay
// pending until the caller clears them). An inactive watch sleeps the whole time.
Wake sleep_until_changed(const platform::FileChangeWatch& watch, Deadline deadline, const Interrupt& interrupt);

}  // namespace velmora::rt
