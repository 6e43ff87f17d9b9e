#pragma once
// Lifecycle sessions: the native app names a fresh lowercase UUID for one server launch or one
// row build; the engine binds it once (never again within 30 days, whatever engine process
// tries) after proving its parent, and the resulting authority decides which events of the run
// may become lifecycle notifications and gives each one a deterministic identity.
//
// Files in the sessions directory ({readiness state dir}/lifecycle-notification-sessions):
// ".session-claims.lock" (only locked), "session-{sha256 of the session id}.json" (one claim,
// written once: schema "velmora_lifecycle_session.v1", native_parent_pid, project_root_key,
// application_name, created_at_unix_ms) and ".session-cleanup-stamp". The directory also holds
// the outbox of the notification sink ("adapter-delivery").
//
// Identities are SHA-256 over texts each followed by a zero byte (an absent event field gives
// only its zero byte), as 64 lowercase hexadecimal digits:
//   event id        "lifecycle-" + digest of "velmora_lifecycle_event.v1", session, project key,
//                   Application, the event's source, message, project name, project root,
//                   Application, log path, correlation id, details, type and level variant names,
//                   then the 8 bytes of the sequence number (little-endian) or "retry-identity",
//                   a zero byte and the retry identity;
//   correlation id  "lifecycle-correlation-" + digest of "velmora_lifecycle_correlation.v1",
//                   session, project key, Application, "launch" or "row-build".

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "monitoring/monitoring_event.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

inline constexpr std::uint64_t kLifecycleClaimStaleMillis = 2'592'000'000;  // 30 days
inline constexpr std::uint64_t kLifecycleCleanupPeriodMillis = 21'600'000;  // 6 hours

// {readiness state dir}/lifecycle-notification-sessions.
std::filesystem::path lifecycle_sessions_directory();

class LifecycleSessionAuthority {
 public:
  enum class Kind : std::uint8_t { Launch, RowBuild };

  // Both are bind_native_app_action with their kind.
  static Result<LifecycleSessionAuthority> bind_native_app_launch(std::string_view session, std::uint32_t parent_pid,
                                                                  const std::filesystem::path& project_root,
                                                                  std::string_view application_name);
  static Result<LifecycleSessionAuthority> bind_native_app_build(std::string_view session, std::uint32_t parent_pid,
                                                                 const std::filesystem::path& project_root,
                                                                 std::string_view application_name);
  // The session must be a canonical lowercase UUID once trimmed ("lifecycle session must be a
  // canonical lowercase UUID"); the parent must be the signed native app (native_app_parent.hpp);
  // then `claim` in the default sessions directory.
  static Result<LifecycleSessionAuthority> bind_native_app_action(std::string_view session, std::uint32_t parent_pid,
                                                                  const std::filesystem::path& project_root,
                                                                  std::string_view application_name, Kind kind);

  // The durable claim of a bind whose parent is already proven (the session already checked):
  // the Application must not be blank ("lifecycle notification authority requires an exact
  // Application"), nor the project key ("... requires an exact project"); under the claims lock
  // (waited for at most 60 s) a stale claim of the session is replaced, claims are pruned, and a
  // new claim is created exclusively ("lifecycle notification session has already been used"
  // when one exists, or anything but a regular file stands there). A failed write leaves no
  // claim. Blocks in file-system calls.
  static Result<LifecycleSessionAuthority> claim(const std::filesystem::path& sessions_dir, std::string_view session,
                                                 std::uint32_t parent_pid, const std::filesystem::path& project_root,
                                                 std::string_view application_name, Kind kind,
                                                 const rt::Interrupt& interrupt = rt::Interrupt::none());

  std::string correlation_id() const;
  // The event has the session's project (by key) and Application (trimmed), is a lifecycle shape,
  // and comes from "ide-build-monitor" for a row-build session.
  bool permits(const MonitoringEvent& event) const;
  // Consumes one sequence number (shared by every copy of this authority).
  std::string allocate_event_id(const MonitoringEvent& event) const;
  std::string event_id_for_retry_identity(const MonitoringEvent& event, std::string_view retry_identity) const;

  const std::string& session_id() const noexcept { return session_id_; }
  const std::string& project_key() const noexcept { return project_key_; }
  const std::string& application_name() const noexcept { return application_name_; }
  const std::filesystem::path& sessions_directory() const noexcept { return sessions_dir_; }
  Kind kind() const noexcept { return kind_; }

 private:
  LifecycleSessionAuthority(std::string session_id, std::string project_key, std::string application_name,
                            std::filesystem::path sessions_dir, Kind kind);
  std::string event_digest_prefix_input(const MonitoringEvent& event) const;

  std::string session_id_;
  std::string project_key_;
  std::string application_name_;
  std::filesystem::path sessions_dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence_;
  Kind kind_ = Kind::Launch;
};

// Removes stale session claims (more than 30 days old) and, past 4,095, the oldest ones. Claims
// that can't be read (or are larger than 65,536 bytes) or parsed, or carry another schema, are
// left alone and not counted. Fails only when the directory can't be listed.
Status prune_lifecycle_session_claims(const std::filesystem::path& sessions_dir, std::uint64_t now_unix_ms);

// Due when the stamp is missing, not a regular file, over 32 bytes, not UTF-8, not an unsigned
// decimal (one leading "+" allowed) once trimmed, or more than 21,599,999 ms old. Never fails.
bool lifecycle_claim_cleanup_is_due(const std::filesystem::path& stamp, std::uint64_t now_unix_ms);
// Writes `now` in decimal and a line feed (created 0600 when missing, truncated), flushed.
Status record_lifecycle_claim_cleanup(const std::filesystem::path& stamp, std::uint64_t now_unix_ms);

}  // namespace velmora::monitoring
