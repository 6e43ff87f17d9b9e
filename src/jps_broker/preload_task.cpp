/*
 * Polls the RAvuz/compiler gate for a shared permit before a preload, and turns a failed
 * lease-plan validation into the preload's own error text.
 */
#include "jps_broker/preload_task.hpp"

#include <fmt/format.h>

#include <thread>

#include "build_accelerator/fence.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

PreloadGateOutcome take_preload_gate(const ravuz_guard::Gate& gate, const std::atomic<bool>& stop,
                                     std::chrono::milliseconds bound) {
  const rt::Deadline deadline = rt::Deadline::after(bound);
  while (true) {
    // Stop is tested before the deadline, so a stop seen in the same round as an expired bound
    // yields PreloadStopped, not PreloadFailed.
    if (stop.load(std::memory_order_acquire)) return PreloadStopped{};
    if (deadline.passed()) {
      return PreloadFailed{"JPS preload/RAvuz gate did not settle before the foreground build admission deadline"};
    }
    auto permit = gate.try_compiler();
    if (!permit) return PreloadFailed{permit.error().text()};
    // The result has two layers: an error has already returned above, and an empty optional means
    // the gate is busy, so the loop sleeps and tries again.
    if (*permit) return std::move(**permit);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status check_preload_lease_plan(const std::filesystem::path& project_root,
                                const std::optional<std::filesystem::path>& account_home) {
  if (Status plan = build_accelerator::validate_build_accelerator_lease_plan(project_root, account_home); !plan) {
    return VelmoraError::message(fmt::format("JPS preload is fenced by external execution: {}", plan.error().text()));
  }
  return ok();
}

}  // namespace velmora::headless_jps
