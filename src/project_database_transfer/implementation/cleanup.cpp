/*
 * Answers whether a marker path exists, which callers use as a cancellation check, and condenses a
 * list of finished cleanup steps into one text built from those that failed.
 */
#include "project_database_transfer/implementation/cleanup.hpp"

#include <sys/stat.h>

namespace velmora::project_database_transfer::implementation {

Status ensure_not_cancelled(const std::optional<std::filesystem::path>& cancel_file) {
  if (!cancel_file) return ok();
  struct stat st{};
  if (::stat(cancel_file->c_str(), &st) == 0) return VelmoraError::message("account clone cancelled");
  return ok();
}

std::optional<std::string> failed_cleanup_text(const std::vector<CleanupStep>& steps) {
  std::string text;
  // Kept apart from the text, so a failed step with an empty context still counts as a failure.
  bool any = false;
  for (const auto& step : steps) {
    if (step.outcome) continue;
    if (any) text += "; ";
    text += step.context;
    any = true;
  }
  if (!any) return std::nullopt;
  return text;
}

}  // namespace velmora::project_database_transfer::implementation
