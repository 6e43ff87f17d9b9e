#pragma once
// The broker's versioned status record ("headless_jps_status.v2"), the identity of the compiler
// generation it describes, its phase and the restart-resume pair. Plain values; JSON in the
// declared member order, readers skip unknown keys and refuse repeated ones.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/value.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kStatusSchema = "headless_jps_status.v2";
inline constexpr std::string_view kTerminalCapability = "zedorizid-jps-terminal-abi-v1";

enum class HeadlessJpsPhase : std::uint8_t {
  Unavailable,
  Cold,
  Preloading,
  Ready,
  Building,
  ReplacementPreloading,
  Stopping,
  Failed
};
inline constexpr std::array<std::string_view, 8> kPhaseNames = {
    "unavailable", "cold", "preloading", "ready", "building", "replacement_preloading", "stopping", "failed"};
// "Ready", "ReplacementPreloading", ...: the form messages for people use.
std::string_view diagnostic_name(HeadlessJpsPhase phase) noexcept;

enum class HeadlessJpsRestartDisposition : std::uint8_t { Resumed, Rescan };
enum class HeadlessJpsRestartReason : std::uint8_t {
  SuccessfulResume,
  AbsentOrLegacyCheckpoint,
  HistoryOrProtectedMultisetMismatch,
  ExplicitJournalForceRescan,
  ContinuityLoss,
  GenerationOrFilesystemIdentityDrift
};

struct HeadlessJpsIdentity {
  std::string product_build;
  std::string capability_id;
  std::string jdk_version;
  std::string generation_fingerprint;
  std::optional<std::string> request_kind;
  std::optional<std::string> scope_parameter_fingerprint;
  std::optional<std::string> request_fingerprint;
  std::optional<std::string> application_name;
  std::filesystem::path ide_home;
  std::filesystem::path java_executable;
  std::filesystem::path compile_server_root;
  std::optional<std::uint32_t> controller_pid;
  std::optional<std::uint32_t> builder_pid;
  std::optional<std::string> session_id;
  // Paths compare by components: repeated and trailing separators and "." make no difference.
  bool operator==(const HeadlessJpsIdentity& other) const;
};

// Set only by status observation: the digest of the status's compact JSON and when it was taken.
struct PresentationSeal {
  std::array<unsigned char, 32> digest{};
  std::chrono::steady_clock::time_point taken{};
};

struct HeadlessJpsStatus {
  std::string schema_version{kStatusSchema};
  std::filesystem::path project_root;
  HeadlessJpsPhase phase = HeadlessJpsPhase::Unavailable;
  bool ready = false;
  bool healthy = false;
  bool fallback = false;
  bool idle_memory_yield_supported = false;
  bool compile_excluded_ravuz_supported = false;
  std::optional<HeadlessJpsIdentity> identity;
  std::optional<std::filesystem::path> fs_state_path;
  bool fs_needs_rescan = true;
  std::optional<std::uint64_t> fs_event_ordinal;
  std::optional<std::uint64_t> next_fs_event_ordinal;
  bool request_delivered = false;
  std::optional<HeadlessJpsRestartDisposition> restart_disposition;
  std::optional<HeadlessJpsRestartReason> restart_reason;
  std::vector<std::string> warnings;
  std::optional<PresentationSeal> presentation_seal;  // never encoded

  static HeadlessJpsStatus unavailable(std::filesystem::path project_root, std::string warning);
};

// Encoding fails only for a path that is not UTF-8 ("path contains invalid UTF-8 characters").
Result<std::string> encode_status(const HeadlessJpsStatus& status);
Result<HeadlessJpsStatus> decode_status(const json::Value& value);
Result<HeadlessJpsStatus> decode_status_text(std::string_view text);

// Component-wise path equality, as identities and readers compare roots.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmora::headless_jps
