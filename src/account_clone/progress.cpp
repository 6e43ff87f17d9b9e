/*
 * Turns the steps of a clone run into JSON progress lines and answers whether the run should stop.
 * The reporter's emit works out the percent, drops a call that brings nothing new, and otherwise
 * sends the text built by account_clone_progress_line to standard error. It compares with the last
 * phase and percent it let through, so calls must come in the order of the work. Cancellation
 * travels as an ordinary error that is_account_clone_cancellation recognises by its text.
 */
#include "account_clone/progress.hpp"

#include <sys/stat.h>

#include <array>

#include "json/write.hpp"
#include "platform/standard_error.hpp"

#include <nlohmann/json.hpp>

namespace velmora::transfer {
namespace {

// Indexed by the value of AccountCloneProgressPhase, so the order must match the enum; a phase
// added or moved there needs the same change here.
constexpr std::array<std::string_view, 14> kPhaseNames = {
    "planning",   "database_export", "archiving",       "encrypting", "verifying",  "decrypting", "extracting",
    "rewriting",  "adjusting",       "database_import", "finalizing", "cancelling", "cancelled",  "completed"};

bool always_written(AccountCloneProgressPhase phase) {
  return phase == AccountCloneProgressPhase::cancelling || phase == AccountCloneProgressPhase::cancelled ||
         phase == AccountCloneProgressPhase::completed;
}

// Rounds down and caps at 100: 199 of 200 gives 99, 250 of 200 gives 100. The total must not be
// zero, which the caller checks.
std::optional<std::uint8_t> percent_of(std::uint64_t current, std::uint64_t total) {
  __extension__ using Wide = unsigned __int128;  // current x 100 may not fit 64 bits
  const Wide capped = current < total ? current : total;
  return static_cast<std::uint8_t>(capped * 100 / total);
}

}  // namespace

std::optional<std::uint8_t> account_clone_progress_percent(std::optional<std::uint64_t> current_bytes,
                                                           std::optional<std::uint64_t> total_bytes,
                                                           std::optional<std::uint64_t> current_files,
                                                           std::optional<std::uint64_t> total_files) {
  if (current_bytes && total_bytes && *total_bytes != 0) return percent_of(*current_bytes, *total_bytes);
  // Reached when the byte pair is incomplete or its total is zero: no bytes with 3 of 4 files
  // gives 75.
  if (current_files && total_files && *total_files != 0) return percent_of(*current_files, *total_files);
  return std::nullopt;
}

std::string account_clone_progress_line(AccountCloneProgressOperation operation, AccountCloneProgressPhase phase,
                                        std::string_view message, std::optional<std::uint64_t> current_bytes,
                                        std::optional<std::uint64_t> total_bytes,
                                        std::optional<std::uint64_t> current_files,
                                        std::optional<std::uint64_t> total_files) {
  nlohmann::ordered_json line;
  line["schema_version"] = "account_clone_progress.v1";
  line["operation"] = operation == AccountCloneProgressOperation::prepare ? "prepare" : "apply";
  line["phase"] = std::string(kPhaseNames[static_cast<std::size_t>(phase)]);
  line["message"] = std::string(message);
  if (current_bytes) line["current_bytes"] = *current_bytes;
  if (total_bytes) line["total_bytes"] = *total_bytes;
  if (current_files) line["current_files"] = *current_files;
  if (total_files) line["total_files"] = *total_files;
  if (const auto percent = account_clone_progress_percent(current_bytes, total_bytes, current_files, total_files)) {
    line["percent"] = *percent;
  }
  return json::dump(line, false) + "\n";
}

Status AccountCloneProgressReporter::emit(AccountCloneProgressPhase phase, std::string_view message,
                                          std::optional<std::uint64_t> current_bytes,
                                          std::optional<std::uint64_t> total_bytes,
                                          std::optional<std::uint64_t> current_files,
                                          std::optional<std::uint64_t> total_files) {
  if (!enabled_) return ok();
  const auto percent = account_clone_progress_percent(current_bytes, total_bytes, current_files, total_files);
  // Of 1000 bytes, 10 and 14 both give 1 percent, so the second call is dropped even if its
  // message is new; 20 gives 2 and is written.
  if (last_phase_ == phase && !always_written(phase) && percent == last_percent_) return ok();
  last_phase_ = phase;
  last_percent_ = percent;
  return platform::write_standard_error(
      account_clone_progress_line(operation_, phase, message, current_bytes, total_bytes, current_files, total_files));
}

Status AccountCloneProgressReporter::emit_completed() {
  return emit(AccountCloneProgressPhase::completed, "Clone operation completed", 1, 1);
}

Status AccountCloneProgressReporter::check_cancelled() const {
  struct stat st {};
  // Does not depend on enabled_, so a run without progress output can still be cancelled. Any stat
  // failure counts as not cancelled.
  if (cancel_file_ && ::stat(cancel_file_->c_str(), &st) == 0) {
    return VelmoraError::message(std::string(kAccountCloneCancelled));
  }
  return ok();
}

bool is_account_clone_cancellation(const VelmoraError& error) {
  const auto* message = error.as<VelmoraError::Message>();
  // The whole text must match, so an error that extends or wraps this message passes as an
  // ordinary failure.
  return message != nullptr && message->text == kAccountCloneCancelled;
}

}  // namespace velmora::transfer
