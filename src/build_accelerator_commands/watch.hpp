#pragma once
// `watch-build-accelerator`: the inspection of one selection, repeated until the app that started
// the watch goes away or asks it to stop, each report one compact JSON line on standard output.
// The stop mechanism (the engine-wide stop flag set by SIGTERM, SIGINT or a parent-watch thread
// that sees the parent change) is shared with the batch watch.

#include <chrono>
#include <cstdint>
#include <functional>

#include "build_accelerator/watch_stop.hpp"
#include "build_accelerator_commands/commands.hpp"
#include "error/result.hpp"

namespace velmora::build_accelerator::watch {

inline constexpr std::size_t kObservationBound = 262144;
inline constexpr unsigned kFastPollBudget = 60;

// The saved SIGTERM and SIGINT dispositions, put back (terminate first) when the guard ends.
class SignalGuard {
 public:
  static Result<SignalGuard> install();
  SignalGuard(SignalGuard&& other) noexcept;
  SignalGuard& operator=(SignalGuard&&) = delete;
  ~SignalGuard();

 private:
  SignalGuard() = default;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

extern "C" void stop_signal(int);

// "Build Accelerator observer parent changed" unless `parent_pid` is this process's parent.
Status require_parent(std::int32_t parent_pid);
// Runs `observe` beside a thread that sets the stop flag once the parent changes (every 100 ms).
Status run_guarded(std::int32_t parent_pid, const std::function<Status()>& observe);
// The pause after an observation in `phase`, spending the fast-poll budget while preloading.
std::chrono::milliseconds pause_after(BuildAcceleratorPhase phase, unsigned& budget);
// Sleeps up to `pause`, looking at the stop flag every 100 ms.
void wait_or_stop(std::chrono::milliseconds pause);
// Writes one line and flushes; a closed reader is the write's error.
Status write_line(std::string_view line);

Status observe(const BuildAcceleratorInspectRequest& request, headless_jps::LaunchModel& launch_model);
Status run(const BuildAcceleratorInspectRequest& request, std::int32_t parent_pid,
           headless_jps::LaunchModel& launch_model = headless_jps::engine_launch_model());

}  // namespace velmora::build_accelerator::watch

namespace velmora::build_accelerator {

Status watch_build_accelerator(const BuildAcceleratorInspectRequest& request, std::uint32_t parent_pid,
                               headless_jps::LaunchModel& launch_model = headless_jps::engine_launch_model());

}  // namespace velmora::build_accelerator
