// The per-project APD refresh state files.

#include "apd/sync_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "json/decode.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "text/text.hpp"

namespace velmora::apd::sync {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 11> kPhaseNames = {
    "unknown",
    "not_apd",
    "waiting_for_server",
    "skipped_until_next_run",
    "manual_key_url_required",
    "planning_only",
    "browser_execution_disabled",
    "portal_token_acquisition_failed",
    "access_key_fetch_failed",
    "browser_refresh_failed",
    "completed",
};

nlohmann::ordered_json optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

Result<std::optional<std::uint64_t>> read_time(const json::Object& object, std::string_view key) {
  return object.optional(key, json::read_u64);
}

Result<ApdSyncState> read_state(const json::Value& value) {
  auto object = TRY(json::Object::open(value, "struct ApdSyncState"));
  ApdSyncState state;
  state.schema_version = TRY(object.required("schema_version", json::read_string));
  state.project_root = TRY(object.required("project_root", json::read_string));
  state.application_name = TRY(object.required("application_name", json::read_string));
  const auto phase = TRY(object.required("phase", [](const json::Value& v) {
    return json::read_variant(v, std::span<const std::string_view>(kPhaseNames));
  }));
  state.phase = static_cast<ApdSyncPhase>(phase);
  state.last_attempt_unix_ms = TRY(read_time(object, "last_attempt_unix_ms"));
  state.last_success_unix_ms = TRY(read_time(object, "last_success_unix_ms"));
  state.next_run_unix_ms = TRY(read_time(object, "next_run_unix_ms"));
  state.message = TRY(object.optional("message", json::read_string));
  return state;
}

// Creates the missing folders of `dir` owner-only; existing ones are left as they are.
Status create_private_directories(const fs::path& dir) {
  if (dir.empty()) return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return IoError::from_errno(ENOTDIR);
  }
  if (errno != ENOENT) return IoError::last();
  const auto parent = dir.parent_path();
  if (parent != dir) TRY(create_private_directories(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
  return ok();
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return IoError::last();
  if (::fchmod(fd.get(), 0600) != 0) return IoError::last();
  TRY(platform::write_all(fd.get(), bytes));
  if (::close(fd.release()) != 0) return IoError::last();
  return ok();
}

}  // namespace

std::string_view to_string(ApdSyncPhase phase) noexcept {
  const auto index = static_cast<std::size_t>(phase);
  return index < kPhaseNames.size() ? kPhaseNames[index] : "unknown";
}

void to_json(nlohmann::ordered_json& out, const ApdSyncState& state) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = state.schema_version;
  out["project_root"] = state.project_root;
  out["application_name"] = state.application_name;
  out["phase"] = to_string(state.phase);
  out["last_attempt_unix_ms"] = optional_u64(state.last_attempt_unix_ms);
  out["last_success_unix_ms"] = optional_u64(state.last_success_unix_ms);
  out["next_run_unix_ms"] = optional_u64(state.next_run_unix_ms);
  out["message"] = state.message ? nlohmann::ordered_json(*state.message) : nlohmann::ordered_json(nullptr);
}

ApdSyncState empty_state(const fs::path& project_root, std::string_view application_name) {
  ApdSyncState state;
  state.project_root = text::lossy_utf8(project_root.native());
  state.application_name = std::string(application_name);
  return state;
}

fs::path state_path(const std::optional<fs::path>& state_dir, const fs::path& project_root,
                    std::string_view application_name) {
  fs::path dir;
  if (state_dir) {
    dir = *state_dir;
  } else {
    const char* home = std::getenv("HOME");
    dir = fs::path(home != nullptr ? home : ".") / "Library" / "Application Support" / "Velmora" / "apd-refresh";
  }
  std::string key = text::lossy_utf8(project_root.native());
  key.push_back('\0');
  key.append(application_name);
  return dir / (digest::sha256_hex(key) + ".json");
}

Result<std::optional<ApdSyncState>> load_state(const std::optional<fs::path>& state_dir, const fs::path& project_root,
                                               std::string_view application_name) {
  const auto path = state_path(state_dir, project_root, application_name);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<ApdSyncState>{};
    if (errno == ELOOP) return JsonError{"APD refresh state file must not be a symbolic link"};
    return IoError::last();
  }
  auto text = TRY(platform::read_descriptor_bytes(fd.get(), kStateFileLimit));
  if (text.size() > kStateFileLimit) return JsonError{"APD refresh state file exceeds 65536 bytes"};
  if (!text::is_valid_utf8(text)) return platform::invalid_utf8_error();
  auto state = TRY(json::read_document(text, read_state));
  if (state.schema_version != kApdRefreshSchema) return std::optional<ApdSyncState>{};
  return std::optional<ApdSyncState>{std::move(state)};
}

std::string render_state(const ApdSyncState& state) {
  nlohmann::ordered_json document = state;
  return document.dump(2);
}

Status save_state(const std::optional<fs::path>& state_dir, const fs::path& project_root,
                  std::string_view application_name, const ApdSyncState& state) {
  const auto path = state_path(state_dir, project_root, application_name);
  TRY(create_private_directories(path.parent_path()));
  std::string bytes;
  try {
    bytes = render_state(state);
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  const std::string name = path.filename().native();
  const std::string file_name = name.empty() || !text::is_valid_utf8(name) ? "apd-state.json" : name;
  const auto temporary = path.parent_path() / ("." + file_name + "." + std::to_string(::getpid()) + ".tmp");
  if (auto written = write_private_file(temporary, bytes); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto error = IoError::last();
    ::unlink(temporary.c_str());
    return error;
  }
  return ok();
}

}  // namespace velmora::apd::sync
