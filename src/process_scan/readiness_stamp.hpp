#pragma once
// Login readiness stamps: the proof that one exact server instance of a project and
// Application accepted a login, bound to the invalidation epoch under which its probe began.
// One file per project, Application and UI port ("{stamp key}.json", see readiness_state.hpp),
// written with two-space indentation and replaced atomically (0600) under the application lock.
//
// How callers use them: hold lock_server_readiness_probe for the whole probe, read the epoch
// before probing, and after a successful probe record with that epoch; a probe that began
// before an invalidation can never record after it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::process_scan {

// The exact server instance a stamp binds; equal when all seven fields are (texts byte for byte).
struct ConfiguredServerReadinessBinding {
  std::string server_url;
  std::string application_name;
  std::string process_instance_id;
  std::string environment_property;
  std::string environment_value;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;

  bool operator==(const ConfiguredServerReadinessBinding&) const = default;
};

inline constexpr std::string_view kServerReadinessStampSchema = "server_readiness.v3";

struct ServerReadinessStamp {
  std::string schema_version;
  std::string project_root_key;
  std::string application_name;  // as the binding holds it, not trimmed
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string process_instance_id;
  std::string environment_property;
  std::string environment_value;
  std::string invalidation_epoch;
  std::uint64_t verified_at_unix_ms = 0;

  bool operator==(const ServerReadinessStamp&) const = default;
};

// The file's text: an indented JSON object, keys in field order, no final line feed. A text
// that is not valid UTF-8 is the Json error.
Result<std::string> render_server_readiness_stamp(const ServerReadinessStamp& stamp);

// Reads a stamp back: all ten keys required ("missing field `{}`"), a repeated key refused
// ("duplicate field `{}`"), unknown keys ignored, `port` within 16 bits and `pid` within 32.
// Failures are the Json error.
Result<ServerReadinessStamp> parse_server_readiness_stamp(std::string_view text);

enum class ServerReadinessRecordOutcome {
  Recorded,         // the stamp was written
  AlreadyRecorded,  // a matching stamp for this binding and epoch exists; nothing written
  EpochChanged,     // the epoch is no longer the caller's; nothing written
};

// True when the stamp of the binding's port holds exactly this binding, this project's key and
// `epoch` (the time of recording is not compared). A missing directory or stamp, or a stamp
// that does not parse, is false; other read failures are returned. Takes no lock.
Result<bool> server_login_readiness_binding_is_recorded(const std::optional<std::filesystem::path>& state_dir,
                                                        const std::filesystem::path& project_root,
                                                        const ConfiguredServerReadinessBinding& binding,
                                                        std::string_view epoch);

// The same test against the current epoch of the binding's Application.
Result<bool> configured_server_login_readiness_is_recorded(const std::optional<std::filesystem::path>& state_dir,
                                                           const std::filesystem::path& project_root,
                                                           const ConfiguredServerReadinessBinding& binding);

// Under the application lock (waited for as lock_server_readiness_application does): compares
// the current epoch with `epoch`, then writes the stamp unless an identical one exists. Fails
// with "cannot record server readiness without exact Application, process instance, and
// structured Zedorizid environment" when the binding lacks one of those texts or `epoch` is empty.
Result<ServerReadinessRecordOutcome> record_server_login_readiness_if_epoch_unchanged_with_state_dir(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    const ConfiguredServerReadinessBinding& binding, std::string_view epoch);

}  // namespace velmora::process_scan
