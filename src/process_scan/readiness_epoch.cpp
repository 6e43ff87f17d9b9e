/*
 * Keeps a small text per application key that changes when readiness is invalidated. Reading goes
 * from the opened state directory through a size-limited file read to the parser, and a missing
 * directory gives the same initial text as a missing file. Writing reads the present file first,
 * because the replacement is compared with that snapshot, and then stores a newly generated text.
 */
#include "process_scan/readiness_epoch.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "process_scan/readiness_directory.hpp"
#include "process_scan/readiness_state.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// An epoch is a few dozen bytes; anything near this is not one.
constexpr std::uint64_t kEpochMaxBytes = 4096;
// Generated epochs contain hyphens and this text has none, so the first invalidation is sure to
// change the epoch.
constexpr std::string_view kInitialEpoch = "initial";
constexpr std::string_view kEpochLabel = "server readiness invalidation epoch";

// Covers U+0000 to U+001F and U+007F to U+009F; the neighbours U+0020 and U+00A0 are not control
// characters.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string epoch_file_name(std::string_view application_key) { return std::string(application_key) + ".epoch"; }

}  // namespace

Result<std::string> parse_server_readiness_epoch(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8");
  }
  // Trimming precedes the control character test, so "initial\n" is read as "initial" instead of
  // failing on its newline.
  const std::string_view epoch = text::trim(bytes);
  bool valid = !epoch.empty();
  for (std::size_t i = 0; valid && i < epoch.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(epoch.substr(i), &c);
    valid = length > 0 && !is_control(c);
    // A length of 0 has already cleared `valid`; stepping by at least one byte keeps the loop
    // advancing regardless.
    i += length == 0 ? 1 : length;
  }
  if (!valid) return VelmoraError::message("server readiness invalidation epoch is invalid");
  return std::string(epoch);
}

Result<std::string> new_server_readiness_epoch() {
  // 16 random bytes give 32 digits, as in "4711-1700000000000-" followed by them. They keep two
  // epochs apart that one process makes in the same millisecond.
  const std::string random = TRY(platform::random_hex(16));
  std::string epoch = fmt::format("{}-{}-", ::getpid(), readiness_unix_millis_now());
  epoch += random;
  return epoch;
}

Result<std::string> read_server_readiness_epoch_in(const ServerReadinessStateDir& dir,
                                                   std::string_view application_key) {
  const auto file = TRY(read_readiness_file(dir, epoch_file_name(application_key), kEpochMaxBytes, kEpochLabel));
  if (!file) return std::string(kInitialEpoch);
  return parse_server_readiness_epoch(file->bytes);
}

Status write_new_server_readiness_epoch_in(const ServerReadinessStateDir& dir, std::string_view application_key) {
  const std::string name = epoch_file_name(application_key);
  // The old content is not parsed, so an epoch file with invalid text can still be replaced; a
  // failed read does end the write.
  const auto current = TRY(read_readiness_file(dir, name, kEpochMaxBytes, kEpochLabel));
  const std::string epoch = TRY(new_server_readiness_epoch());
  return replace_readiness_file(dir, name, current, epoch, kEpochMaxBytes, kEpochLabel);
}

Result<std::string> read_server_login_readiness_invalidation_epoch(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name) {
  const auto dir = TRY(open_server_readiness_state_dir(state_dir, false));
  if (!dir) return std::string(kInitialEpoch);
  return read_server_readiness_epoch_in(
      *dir, server_readiness_application_key(readiness_project_key(project_root), application_name));
}

Result<std::string> server_login_readiness_invalidation_epoch_with_state_dir(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name) {
  return read_server_login_readiness_invalidation_epoch(state_dir, project_root, application_name);
}

}  // namespace velmora::process_scan
