#pragma once
// Blocking work handed off the main actor runs on threads that park between jobs. On a busy host a
// new thread waits a few milliseconds for its first turn, a parked one wakes in microseconds, and
// every engine run of the app starts with such a hand-off. A job never waits for a free thread: a
// new one starts when none is parked, and a thread parked for a minute ends.

#include <functional>

namespace velmora::mac::ParkedThreads {

// Runs `job` on a parked thread, or on a new one. Thread-safe; returns at once.
void run(std::function<void()> job);

}  // namespace velmora::mac::ParkedThreads
