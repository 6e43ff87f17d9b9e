/*
 * Repeats one selection's inspection and prints each report as a JSON line until the stop flag is
 * set or a step fails. run checks the parent, installs the signal handlers, then starts the parent
 * thread beside the observation loop. Handlers, thread and loop share only STOP_REQUESTED, which
 * install clears, so installing has to come before anything that may set it.
 */
#include "build_accelerator_commands/watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "jps_capability/inspection_scratch.hpp"
#include "jps_state/stable_file_memo.hpp"

namespace velmora::build_accelerator::watch {

namespace {

constexpr auto kTick = std::chrono::milliseconds{100};

bool stop_requested() { return STOP_REQUESTED.load(std::memory_order_acquire); }

}  // namespace

// Does nothing but an atomic store, because a signal handler may not allocate, lock or print.
extern "C" void stop_signal(int) { STOP_REQUESTED.store(true); }

struct SignalGuard::Saved {
  struct sigaction terminate {};
  struct sigaction interrupt {};
};

Result<SignalGuard> SignalGuard::install() {
  STOP_REQUESTED.store(false);
  auto saved = std::make_unique<Saved>();
  struct sigaction action {};
  action.sa_handler = stop_signal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking system call that the signal interrupts can return EINTR instead
  // of resuming.
  action.sa_flags = 0;
  if (::sigaction(SIGTERM, &action, &saved->terminate) != 0) return IoError::last();
  if (::sigaction(SIGINT, &action, &saved->interrupt) != 0) {
    // Saved first, because the rollback call below may overwrite errno.
    const int error = errno;
    ::sigaction(SIGTERM, &saved->terminate, nullptr);
    return IoError::from_errno(error);
  }
  SignalGuard guard;
  guard.saved_ = std::move(saved);
  return guard;
}

// The moved-from guard is left with a null saved_, so its destructor restores nothing and the
// dispositions are put back once.
SignalGuard::SignalGuard(SignalGuard&& other) noexcept : saved_(std::move(other.saved_)) {}

SignalGuard::~SignalGuard() {
  if (!saved_) return;
  ::sigaction(SIGTERM, &saved_->terminate, nullptr);
  ::sigaction(SIGINT, &saved_->interrupt, nullptr);
}

// Zero is refused on its own, since getppid can itself return 0 when the parent lies outside the
// PID namespace.
Status require_parent(std::int32_t parent_pid) {
  if (parent_pid == 0 || parent_pid != ::getppid()) {
    return VelmoraError::message("Build Accelerator observer parent changed");
  }
  return ok();
}

Status run_guarded(std::int32_t parent_pid, const std::function<Status()>& observe) {
  std::atomic<bool> finished{false};
  std::thread parent_watch([&] {
    while (!finished.load(std::memory_order_acquire)) {
      if (::getppid() != parent_pid) {
        STOP_REQUESTED.store(true);
        return;
      }
      std::this_thread::sleep_for(kTick);
    }
  });
  // Ends the thread on every way out, exceptions included; destroying a joinable std::thread would
  // terminate the process. finished must be set before the join, which then waits for at most
  // about one tick.
  struct Join {
    std::atomic<bool>& finished;
    std::thread& thread;
    ~Join() {
      finished.store(true, std::memory_order_release);
      thread.join();
    }
  } join{finished, parent_watch};
  return headless_jps::inspection_scratch::scoped([&] { return observe(); });
}

// With a budget of 60, the first 60 preloading observations are followed by 1 s pauses and the
// 61st by 30 s. Any other phase refills the budget; moving between the two preloading phases does
// not.
std::chrono::milliseconds pause_after(BuildAcceleratorPhase phase, unsigned& budget) {
  if (phase == BuildAcceleratorPhase::Preloading || phase == BuildAcceleratorPhase::ReplacementPreloading) {
    if (budget > 0) {
      --budget;
      return std::chrono::seconds(1);
    }
    return std::chrono::seconds(30);
  }
  budget = kFastPollBudget;
  return std::chrono::seconds(30);
}

void wait_or_stop(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // The last sleep is cut to what remains: a 250 ms pause sleeps about 100, 100 and 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kTick, until - now));
  }
}

// The stream lock keeps the text and its newline together when other threads print. errno is read
// before unlocking, and a failure that left it at 0 is reported as EPIPE.
Status write_line(std::string_view line) {
  ::flockfile(stdout);
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fputc('\n', stdout) != EOF &&
                       std::fflush(stdout) == 0;
  const int error = errno;
  ::funlockfile(stdout);
  if (!written) return IoError::from_errno(error == 0 ? EPIPE : error);
  return ok();
}

Status observe(const BuildAcceleratorInspectRequest& request, headless_jps::LaunchModel& launch_model) {
  // Every observation fingerprints the same stable files again; unchanged ones are not reread.
  const headless_jps::stable_file_memo::Scope memo;
  headless_jps::SelectionObserver observer(launch_model, &STOP_REQUESTED);
  unsigned budget = kFastPollBudget;
  while (!stop_requested()) {
    auto report = inspect_build_accelerator_with_inspector(request, observer);
    // A stop during the inspection drops its outcome, so an interrupted inspection ends the watch
    // as success, not as an error.
    if (stop_requested()) return ok();
    if (!report) return std::unexpected(std::move(report.error()));
    std::string line;
    try {
      line = nlohmann::ordered_json(*report).dump();
    } catch (const nlohmann::json::exception& e) {
      return JsonError{e.what()};
    }
    if (line.size() > kObservationBound) return VelmoraError::message("Build Accelerator observation exceeds its bound");
    TRY(write_line(line));
    wait_or_stop(pause_after(report->phase, budget));
  }
  return ok();
}

Status run(const BuildAcceleratorInspectRequest& request, std::int32_t parent_pid,
           headless_jps::LaunchModel& launch_model) {
  TRY(require_parent(parent_pid));
  const SignalGuard guard = TRY(SignalGuard::install());
  return run_guarded(parent_pid, [&] { return observe(request, launch_model); });
}

}  // namespace velmora::build_accelerator::watch

namespace velmora::build_accelerator {

Status watch_build_accelerator(const BuildAcceleratorInspectRequest& request, std::uint32_t parent_pid,
                               headless_jps::LaunchModel& launch_model) {
  return watch::run(request, static_cast<std::int32_t>(parent_pid), launch_model);
}

}  // namespace velmora::build_accelerator
