#pragma once
// The records a build route exchanges with the project's build broker: the build request, its
// scope, the outcome of one broker build and the foreground result around it. Plain values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "build_memory_tuning/failure_kind.hpp"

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
  bool block_build_on_low_memory = false;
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

// The broker's outcome, or the foreground admission that closed before any request was delivered.
struct AdmissionClosed {
  std::string reason;
  bool operator==(const AdmissionClosed&) const = default;
};
using ForegroundHeadlessJpsBuildResult = std::variant<HeadlessJpsBuildOutcome, AdmissionClosed>;

}  // namespace velmora::headless_jps
