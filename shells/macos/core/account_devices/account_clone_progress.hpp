#pragma once
// The engine's clone progress lines ("account_clone_progress.v1", one JSON object a line on the
// prepare and apply commands' standard error), decoded chunk by chunk as they arrive, with the
// completion fraction and display percent of each event; and the fixed safe message a failed clone
// command shows instead of the engine's own output, which never reaches the user.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/engine_command.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class AccountCloneProgressOperation { prepare, apply };

enum class AccountCloneProgressPhase {
  planning,
  databaseExport,
  archiving,
  encrypting,
  verifying,
  decrypting,
  extracting,
  rewriting,
  adjusting,
  databaseImport,
  finalizing,
  cancelling,
  cancelled,
  completed,
};

struct AccountCloneProgressEvent {
  static constexpr std::string_view currentSchemaVersion = "account_clone_progress.v1";

  std::string schemaVersion = {};
  AccountCloneProgressOperation operation = AccountCloneProgressOperation::prepare;
  AccountCloneProgressPhase phase = AccountCloneProgressPhase::planning;
  std::string message = {};
  std::optional<std::uint64_t> currentBytes = {};
  std::optional<std::uint64_t> totalBytes = {};
  std::optional<std::int64_t> currentFiles = {};
  std::optional<std::int64_t> totalFiles = {};
  std::optional<std::int64_t> percent = {};
  bool operator==(const AccountCloneProgressEvent&) const = default;
  static Decoded<AccountCloneProgressEvent> decode(const json::Value& value);

  // Bytes first, then files, then the engine's percent; within 0 and 1.
  std::optional<double> fractionCompleted() const;
  // The engine's percent first, else the byte or file fraction rounded (halves away from zero).
  std::optional<std::int64_t> displayPercent() const;
};

// One per command run; chunks from the reader and queries may come from different threads.
class AccountCloneProgressStreamDecoder {
 public:
  // The events the chunk completes, in line order. A line is decoded only once its line feed
  // arrives; blank lines, other text and other schemas are skipped.
  std::vector<AccountCloneProgressEvent> consume(std::string_view chunk);
  // Once any accepted event was "cancelled", for the rest of the run.
  bool wasCancelled() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
  bool receivedCancellation_ = false;
};

namespace AccountCloneCommandFailurePresentation {
std::string fallback(AccountCloneProgressOperation operation);
// The message for a failed engine clone command, from a fixed set.
std::string safeMessage(const EngineCommandError& error, AccountCloneProgressOperation operation);
std::string classifiedMessage(std::string_view errorText, std::string_view fallbackMessage);
}  // namespace AccountCloneCommandFailurePresentation

}  // namespace velmora::mac
