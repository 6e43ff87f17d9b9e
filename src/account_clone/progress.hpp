#pragma once
// The progress and cancellation of one account clone run: "account_clone_progress.v1" lines on
// standard error (one compact JSON object a line, keys in a fixed order, absent counters left
// out), thinned so that a step writes a line only when its whole percent changes, and the cancel
// marker turned into "account clone cancelled". One reporter per run, used by one thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::transfer {

enum class AccountCloneProgressPhase : std::uint8_t {
  planning,
  database_export,
  archiving,
  encrypting,
  verifying,
  decrypting,
  extracting,
  rewriting,
  adjusting,
  database_import,
  finalizing,
  cancelling,
  cancelled,
  completed,
};

enum class AccountCloneProgressOperation : std::uint8_t { prepare, apply };

inline constexpr std::string_view kAccountCloneCancelled = "account clone cancelled";

class AccountCloneProgressReporter {
 public:
  AccountCloneProgressReporter(std::optional<std::filesystem::path> cancel_file, bool enabled,
                               AccountCloneProgressOperation operation)
      : cancel_file_(std::move(cancel_file)), enabled_(enabled), operation_(operation) {}

  // Writes the line unless it repeats the last one's phase without news (same percent or none
  // twice; the epilogue and completed phases always write). A failed write is Io.
  Status emit(AccountCloneProgressPhase phase, std::string_view message, std::optional<std::uint64_t> current_bytes = {},
              std::optional<std::uint64_t> total_bytes = {}, std::optional<std::uint64_t> current_files = {},
              std::optional<std::uint64_t> total_files = {});
  Status emit_completed();
  // "account clone cancelled" when the cancel marker can be reached (links followed); else ok.
  Status check_cancelled() const;

  const std::optional<std::filesystem::path>& cancel_file() const noexcept { return cancel_file_; }

 private:
  std::optional<std::filesystem::path> cancel_file_;
  bool enabled_ = false;
  AccountCloneProgressOperation operation_;
  std::optional<AccountCloneProgressPhase> last_phase_;
  std::optional<std::uint8_t> last_percent_;
};

// The percent of a step: bytes first, else files; none without a usable pair.
std::optional<std::uint8_t> account_clone_progress_percent(std::optional<std::uint64_t> current_bytes,
                                                           std::optional<std::uint64_t> total_bytes,
                                                           std::optional<std::uint64_t> current_files,
                                                           std::optional<std::uint64_t> total_files);

// The line for these values, its line feed included.
std::string account_clone_progress_line(AccountCloneProgressOperation operation, AccountCloneProgressPhase phase,
                                        std::string_view message, std::optional<std::uint64_t> current_bytes,
                                        std::optional<std::uint64_t> total_bytes,
                                        std::optional<std::uint64_t> current_files,
                                        std::optional<std::uint64_t> total_files);

bool is_account_clone_cancellation(const VelmoraError& error);

// The epilogue of a run that ended with `result`: a cancellation gets its "cancelling" and
// "cancelled" lines (and an emit failure replaces it); anything else passes unchanged.
template <class T>
Result<T> finish_account_clone_run(AccountCloneProgressReporter& reporter, Result<T> result) {
  if (result || !is_account_clone_cancellation(result.error())) return result;
  if (auto emitted = reporter.emit(AccountCloneProgressPhase::cancelling, "Cleaning cancelled clone operation");
      !emitted) {
    return std::unexpected(std::move(emitted.error()));
  }
  if (auto emitted = reporter.emit(AccountCloneProgressPhase::cancelled, "Clone operation cancelled", 1, 1); !emitted) {
    return std::unexpected(std::move(emitted.error()));
  }
  return result;
}

}  // namespace velmora::transfer
