#pragma once
// `apply-gradle-fast-mode`, a retired subcommand: it still takes its options but never reads or
// changes anything, and always answers that Fast Server Mode is disabled. Fast Server Mode lives
// in ide_runtime's Fast Server Mode commands now.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::gradle_fast_mode {

struct GradleFastModeRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> state_dir;
  std::uint16_t active_build_count = 1;
  bool enabled = false;
  bool dry_run = false;
};

// "gradle_fast_mode_disabled.v1". Every change flag is false.
struct GradleFastModeReport {
  bool dry_run = false;
  std::filesystem::path project_root;
  bool enabled = false;
  std::uint16_t active_build_count = 1;  // at least 1
  std::optional<std::filesystem::path> state_dir;
};

// Never fails; the paths are neither validated nor opened.
GradleFastModeReport apply_gradle_fast_mode(GradleFastModeRequest request);

// The report's JSON text, compact or indented by two spaces; a path that is not UTF-8 is refused
// with "path contains invalid UTF-8 characters".
[[nodiscard]] Result<std::string> report_json(const GradleFastModeReport& report, bool pretty);

}  // namespace velmora::gradle_fast_mode
