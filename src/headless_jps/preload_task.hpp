#pragma once
// The first steps of a broker's preload: the project's RAvuz/compiler gate taken shared (held
// until the preload ends), waited for at most 180 s while a RAvuz run holds it exclusively and
// given up at once on a stop; then the check that no external execution fences the project.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "error/result.hpp"
#include "headless_jps/ravuz_guard.hpp"

namespace velmora::headless_jps {

struct PreloadStopped {};
struct PreloadFailed {
  std::string reason;
};
using PreloadGateOutcome = std::variant<ravuz_guard::Permit, PreloadStopped, PreloadFailed>;

PreloadGateOutcome take_preload_gate(const ravuz_guard::Gate& gate, const std::atomic<bool>& stop,
                                     std::chrono::milliseconds bound = std::chrono::seconds(180));

// "JPS preload is fenced by external execution: {}".
Status check_preload_lease_plan(const std::filesystem::path& project_root,
                                const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::headless_jps
