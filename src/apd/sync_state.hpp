#pragma once
// The APD refresh state: one small JSON record per project root and Application that says what
// the last `sync-apd` run decided and when the next refresh is due. Only `sync-apd` reads and
// writes these files; the same record is the `state` object of its report.
//
// Files are read within 65,536 bytes and never through a symbolic link; they are written 0600
// (folders created 0700) through a temporary name beside the file and one rename, so a reader
// sees the old record or the new one. No lock: of two runs at once the later rename wins.
// Blocking file calls on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::apd::sync {

inline constexpr std::string_view kApdRefreshSchema = "apd_access_refresh.v1";
inline constexpr std::size_t kStateFileLimit = 65'536;

enum class ApdSyncPhase : std::uint8_t {
  unknown = 0,
  not_apd = 1,
  waiting_for_server = 2,
  skipped_until_next_run = 3,
  manual_key_url_required = 4,
  planning_only = 5,
  browser_execution_disabled = 6,
  portal_token_acquisition_failed = 7,
  access_key_fetch_failed = 8,
  browser_refresh_failed = 9,
  completed = 10,
};

std::string_view to_string(ApdSyncPhase phase) noexcept;

struct ApdSyncState {
  std::string schema_version{kApdRefreshSchema};
  std::string project_root;  // the root's display text
  std::string application_name;
  ApdSyncPhase phase = ApdSyncPhase::unknown;
  std::optional<std::uint64_t> last_attempt_unix_ms;
  std::optional<std::uint64_t> last_success_unix_ms;
  std::optional<std::uint64_t> next_run_unix_ms;
  std::optional<std::string> message;

  bool operator==(const ApdSyncState&) const = default;
};

void to_json(nlohmann::ordered_json& out, const ApdSyncState& state);

// A fresh record: phase unknown, no times, no message.
ApdSyncState empty_state(const std::filesystem::path& project_root, std::string_view application_name);

// <dir>/<sha256(root display text, NUL, Application name)>.json; the directory is `state_dir`
// as given, else $HOME ("." without it)/Library/Application Support/Velmora/apd-refresh.
std::filesystem::path state_path(const std::optional<std::filesystem::path>& state_dir,
                                 const std::filesystem::path& project_root, std::string_view application_name);

// None when the file does not exist or holds another schema version. A file that cannot be read
// is the Io error; a symbolic link, a file above 65,536 bytes, invalid JSON, a missing
// `schema_version`, `project_root`, `application_name` or `phase`, or an unknown phase is the
// Json error.
Result<std::optional<ApdSyncState>> load_state(const std::optional<std::filesystem::path>& state_dir,
                                               const std::filesystem::path& project_root,
                                               std::string_view application_name);

// Writes the record (keys in order, indented by two, no final newline) to
// ".<file name>.<pid>.tmp" beside the file and renames it into place. Any failure removes the
// temporary file and is the Io (or Json) error; the state file then keeps its old content.
Status save_state(const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
                  std::string_view application_name, const ApdSyncState& state);

// The record's file text as save_state writes it.
std::string render_state(const ApdSyncState& state);

}  // namespace velmora::apd::sync
