#pragma once
// The records a build route exchanges with the project's build broker: the build request, its
// scope, the outcome of one broker build and the foreground result around it, and how far the
// broker got in handing a request to its compiler. Plain values with their JSON forms.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "build_memory_tuning/failure_kind.hpp"
#include "error/result.hpp"
#include "json/value.hpp"

namespace velmora::headless_jps {

enum class HeadlessJpsBuildScope : std::uint8_t { Project, ProjectRebuild, Application, ApplicationIncludingOsgi };

// "project", "project_rebuild", "application", "application_including_osgi".
std::string_view scope_name(HeadlessJpsBuildScope scope) noexcept;

struct HeadlessJpsBuildRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::optional<std::filesystem::path> ide_app_path;
  std::optional<std::filesystem::path> cancel_file;
  bool dry_run = false;
  bool block_build_on_low_memory = true;
  HeadlessJpsBuildScope scope = HeadlessJpsBuildScope::Application;
  bool ignore_gosu_fail_on_error = false;
  bool operator==(const HeadlessJpsBuildRequest&) const = default;
};

struct HeadlessJpsBuildOutcome {
  enum class Kind : std::uint8_t { Completed, Failed, Cancelled, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string reason;  // failed, unavailable
  std::string stdout_text;
  std::uint64_t duration_ms = 0;       // completed
  std::uint64_t fs_event_ordinal = 0;  // completed
  bool request_delivered = false;
  bool clean_success = false;                                                      // completed
  std::optional<build_memory_tuning::BuildMemoryFailureKind> memory_failure_kind;  // failed
  bool operator==(const HeadlessJpsBuildOutcome&) const = default;

  static HeadlessJpsBuildOutcome unavailable(std::string reason, bool delivered = false) {
    HeadlessJpsBuildOutcome outcome;
    outcome.kind = Kind::Unavailable;
    outcome.reason = std::move(reason);
    outcome.request_delivered = delivered;
    return outcome;
  }
};

enum class JpsRequestWriteState : std::uint8_t { NotAttempted, AttemptedUncertain, ConfirmedDelivered };
inline constexpr std::array<std::string_view, 3> kRequestWriteStateNames = {"not_attempted", "attempted_uncertain",
                                                                            "confirmed_delivered"};
std::string_view write_state_name(JpsRequestWriteState state) noexcept;

// JSON forms. Encoding a request fails only for a path that is not UTF-8; decoding names the
// offending key or value. The JSON values themselves are built in the module's .cpp files.
Result<HeadlessJpsBuildRequest> decode_build_request(const json::Value& value);
Result<HeadlessJpsBuildOutcome> decode_build_outcome(const json::Value& value);
Result<JpsRequestWriteState> decode_write_state(const json::Value& value);
Result<std::string> encode_build_request_text(const HeadlessJpsBuildRequest& request);
std::string encode_build_outcome_text(const HeadlessJpsBuildOutcome& outcome);

// The broker's outcome, or the foreground admission that closed before any request was delivered.
struct AdmissionClosed {
  std::string reason;
  bool operator==(const AdmissionClosed&) const = default;
};
using ForegroundHeadlessJpsBuildResult = std::variant<HeadlessJpsBuildOutcome, AdmissionClosed>;

}  // namespace velmora::headless_jps
