#pragma once
// The cancellation checkpoint and the cleanup-aware ending shared by every database transfer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace velmora::project_database_transfer::implementation {

// Success without a path, or when looking the path up fails; "account clone cancelled" when
// anything exists there (links followed).
Status ensure_not_cancelled(const std::optional<std::filesystem::path>& cancel_file);

// One finished cleanup and what it was for.
struct CleanupStep {
  Status outcome;
  std::string_view context;
};

// The joined contexts ("; ") of the failed steps, in order.
std::optional<std::string> failed_cleanup_text(const std::vector<CleanupStep>& steps);

// The operation's result when every cleanup succeeded; otherwise a message of the failed steps'
// contexts (the operation's own success or error is dropped).
template <class T>
Result<T> finish_with_cleanup(Result<T> result, const std::vector<CleanupStep>& steps) {
  if (auto failed = failed_cleanup_text(steps)) return VelmoraError::message(std::move(*failed));
  return result;
}

}  // namespace velmora::project_database_transfer::implementation
