/*
 * Turns a clone command's newline-delimited output into typed progress events, and a failed
 * command into one fixed sentence for the user. Bytes enter through consume, which keeps a buffer,
 * cuts it at line feeds and decodes the lines, dropping those of another schema; the buffer and
 * the cancellation flag share one mutex. The two progress figures draw on the same byte and file
 * counters but rank the reported percent differently. On failure, safeMessage chooses by the kind
 * of error, and the error text is searched only for a non-zero exit.
 */
#include "account_devices/account_clone_progress.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "error/result.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using decoding::Keyed;

namespace {

// The length is written by hand: an extra entry fails to compile, but a length that is too large
// adds entries with empty text that map to the enumerator of value zero.
constexpr std::array<std::pair<std::string_view, AccountCloneProgressOperation>, 2> kOperations{{
    {"prepare", AccountCloneProgressOperation::prepare},
    {"apply", AccountCloneProgressOperation::apply},
}};

// A new phase needs its enumerator, its entry here and a higher length together.
constexpr std::array<std::pair<std::string_view, AccountCloneProgressPhase>, 14> kPhases{{
    {"planning", AccountCloneProgressPhase::planning},
    {"database_export", AccountCloneProgressPhase::databaseExport},
    {"archiving", AccountCloneProgressPhase::archiving},
    {"encrypting", AccountCloneProgressPhase::encrypting},
    {"verifying", AccountCloneProgressPhase::verifying},
    {"decrypting", AccountCloneProgressPhase::decrypting},
    {"extracting", AccountCloneProgressPhase::extracting},
    {"rewriting", AccountCloneProgressPhase::rewriting},
    {"adjusting", AccountCloneProgressPhase::adjusting},
    {"database_import", AccountCloneProgressPhase::databaseImport},
    {"finalizing", AccountCloneProgressPhase::finalizing},
    {"cancelling", AccountCloneProgressPhase::cancelling},
    {"cancelled", AccountCloneProgressPhase::cancelled},
    {"completed", AccountCloneProgressPhase::completed},
}};

// The byte quotient, else the file quotient; never the percent.
std::optional<double> counterQuotient(const AccountCloneProgressEvent& e) {
  // A zero byte total is passed over rather than divided by, so 0 of 0 bytes with 3 of 4 files
  // gives 0.75.
  if (e.currentBytes && e.totalBytes && *e.totalBytes != 0)
    return static_cast<double>(*e.currentBytes) / static_cast<double>(*e.totalBytes);
  // File counts are signed, so this test turns away negative totals as well as zero. A negative
  // current count still gets through, and the callers clamp the result.
  if (e.currentFiles && e.totalFiles && *e.totalFiles >= 1)
    return static_cast<double>(*e.currentFiles) / static_cast<double>(*e.totalFiles);
  return std::nullopt;
}

}  // namespace

// The schema version is read as plain text and not compared here; consume does that. Percent and
// file counts are signed and unchecked, so out-of-range numbers stay in the event and are clamped
// only when a figure is derived from them.
Decoded<AccountCloneProgressEvent> AccountCloneProgressEvent::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountCloneProgressEvent"));
  AccountCloneProgressEvent out;
  out.schemaVersion = TRY(keyed.required("schema_version", decoding::string));
  out.operation = TRY(keyed.required("operation", [](const json::Value& v) { return decoding::closedEnum(v, kOperations); }));
  out.phase = TRY(keyed.required("phase", [](const json::Value& v) { return decoding::closedEnum(v, kPhases); }));
  out.message = TRY(keyed.required("message", decoding::string));
  out.currentBytes = TRY(keyed.optional("current_bytes", decoding::integer<std::uint64_t>));
  out.totalBytes = TRY(keyed.optional("total_bytes", decoding::integer<std::uint64_t>));
  out.currentFiles = TRY(keyed.optional("current_files", decoding::integer<std::int64_t>));
  out.totalFiles = TRY(keyed.optional("total_files", decoding::integer<std::int64_t>));
  out.percent = TRY(keyed.optional("percent", decoding::integer<std::int64_t>));
  return out;
}

// The reported percent is the last resort here: 50 of 200 bytes with a percent of 40 gives 0.25,
// while displayPercent shows 40 for the same event.
std::optional<double> AccountCloneProgressEvent::fractionCompleted() const {
  auto q = counterQuotient(*this);
  if (!q && percent) q = static_cast<double>(*percent) / 100.0;
  if (!q) return std::nullopt;
  // Counters can overshoot their total: 120 of 100 bytes gives 1.2, which is returned as 1.0.
  return std::clamp(*q, 0.0, 1.0);
}

std::optional<std::int64_t> AccountCloneProgressEvent::displayPercent() const {
  if (percent) return std::clamp<std::int64_t>(*percent, 0, 100);
  const auto q = counterQuotient(*this);
  if (!q) return std::nullopt;
  // The quotient is clamped before the cast so that the rounded number fits the integer. One of 8
  // files is 12.5 and shows as 13.
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(std::clamp(*q, 0.0, 1.0) * 100.0)), 0, 100);
}

// Lines may be split anywhere between chunks. If a chunk ends halfway through a second line, the
// first event is returned now and the partial text waits in the buffer for the next call.
std::vector<AccountCloneProgressEvent> AccountCloneProgressStreamDecoder::consume(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  buffer_.append(chunk);
  std::vector<AccountCloneProgressEvent> events;
  std::size_t start = 0;
  for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
    // The view points into the buffer, so the buffer must not change until the loop has finished
    // with its lines.
    const std::string_view line = text::trim(std::string_view(buffer_).substr(start, end - start));
    if (line.empty()) continue;
    auto event = decodeDocument(line, AccountCloneProgressEvent::decode);
    // A line that does not decode is dropped without an error, so other text on the same stream
    // does not interrupt progress. The first test must stay first, since it guards the access to
    // the event.
    if (!event || event->schemaVersion != AccountCloneProgressEvent::currentSchemaVersion) continue;
    // The flag is never cleared, so a decoder used for a second run would still report the first
    // one's cancellation.
    if (event->phase == AccountCloneProgressPhase::cancelled) receivedCancellation_ = true;
    events.push_back(std::move(*event));
  }
  // One erase after the loop removes all the finished lines. Without a line feed, start is still 0
  // and nothing is removed.
  buffer_.erase(0, start);
  return events;
}

bool AccountCloneProgressStreamDecoder::wasCancelled() const {
  std::lock_guard lock(mutex_);
  return receivedCancellation_;
}

namespace AccountCloneCommandFailurePresentation {

std::string fallback(AccountCloneProgressOperation operation) {
  return operation == AccountCloneProgressOperation::prepare ? "Encrypted clone preparation failed."
                                                             : "Encrypted clone apply failed.";
}

// The first matching test wins, so the order decides when a text holds several fragments. The text
// is lowered first, so a fragment containing a capital letter would never match. The error text
// itself is not returned; with no match the caller's fallback is.
std::string classifiedMessage(std::string_view errorText, std::string_view fallbackMessage) {
  const std::string lowered = text::ascii_lower(errorText);
  const auto has = [&](std::string_view fragment) { return lowered.find(fragment) != std::string::npos; };
  const std::string sourceGone = "The source project is no longer available. Refresh Devices and retry.";
  const std::string tooMany = "The project contains too many files to prepare safely.";
  const std::string badRecipient = "The target device encryption identity is invalid. Refresh Devices and retry.";
  if (has("device private identity is unavailable"))
    return "This Mac's secure transfer identity is unavailable. Sign in again.";
  if (has("clone source project is not available") || has("missing modules/configuration/product.properties"))
    return sourceGone;
  if (has("too many source entries") || has("source exceeds the safety budget")) return tooMany;
  if (has("symlinks are not supported")) return "The project contains a filesystem link that cannot be transferred.";
  if (has("hard-linked files are not supported"))
    return "The project contains a hard-linked file that cannot be transferred.";
  if (has("special filesystem entries are not supported"))
    return "The project contains a special filesystem entry that cannot be transferred.";
  if (has("insufficient free space")) return "There is not enough free disk space to prepare the encrypted clone.";
  // The two fragments may stand anywhere in the text, in either order.
  if (has("archive source") && has("changed")) return "The project changed while the archive was being prepared. Retry.";
  if (has("recipient encryption") || has("target encryption public key")) return badRecipient;
  return std::string(fallbackMessage);
}

// Missing or non-executable binaries and time-outs are told apart by type alone; any kind not
// named here gets the operation's fallback.
std::string safeMessage(const EngineCommandError& error, AccountCloneProgressOperation operation) {
  if (error.as<EngineCommandError::BinaryNotFound>() || error.as<EngineCommandError::BinaryNotExecutable>())
    return "Secure clone helper is unavailable.";
  if (const auto* exit = error.as<EngineCommandError::NonZeroExit>())
    return classifiedMessage(exit->stderr, fallback(operation));
  if (error.as<EngineCommandError::TimedOut>())
    return operation == AccountCloneProgressOperation::prepare ? "Encrypted clone preparation timed out."
                                                               : "Encrypted clone apply timed out.";
  return fallback(operation);
}

}  // namespace AccountCloneCommandFailurePresentation

}  // namespace velmora::mac
