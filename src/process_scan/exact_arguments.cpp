/*
 * Makes one attempt at reading and splitting the argument area, with each failure reduced to an
 * empty result, and repeats it until an attempt succeeds or the tries run out.
 */
#include "process_scan/exact_arguments.hpp"

#include <chrono>

#include "platform/proc_cmdline.hpp"
#include "rt/wait.hpp"

namespace velmora::process_scan {

namespace {

constexpr std::size_t kAreaByteLimit = 2'097'152;
constexpr int kAttempts = 4;
constexpr auto kRetryPause = std::chrono::milliseconds(2);

std::optional<std::vector<std::string>> read_once(std::int32_t pid) {
  if (pid < 0) return std::nullopt;
  auto area = platform::read_proc_cmdline(pid, kAreaByteLimit);
  if (!area || !*area) return std::nullopt;
  if ((*area)->size() > kAreaByteLimit) return std::nullopt;
  return parse_process_argument_area(**area);
}

}  // namespace

std::optional<std::vector<std::string>> exact_process_arguments(std::int32_t pid) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto arguments = read_once(pid)) return arguments;
    // No pause follows the last attempt, so a process that stays unreadable costs three sleeps.
    if (attempt < kAttempts) rt::sleep_until(rt::Deadline::after(kRetryPause), rt::Interrupt::none());
  }
  return std::nullopt;
}

}  // namespace velmora::process_scan
