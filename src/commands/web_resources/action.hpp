#pragma once
// `run-project-web-resources`: runs the project's own `gwb webResources` with the bound project
// SDK and the single project-managed Node/npm, under the project's Build Accelerator operation
// lease (never waited for), its Minimal UI Theme lock and its Build Accelerator build lease
// (waited for without a deadline, cancellable), with a private single-use Gradle registry and a
// cancel marker checked at every stage. Every outcome is a report (completed, failed, cancelled,
// dry_run); only a child process family whose end could not be proved is an error. Blocks the
// calling thread for the whole run.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::commands::web_resources {

inline constexpr std::size_t kWebResourcesReportTextLimit = 65536;

struct ProjectWebResourcesReport {
  std::string status;  // "completed", "failed", "cancelled" or "dry_run"
  bool process_family_settled = true;
  std::string project_root;
  std::string stdout_text;
  std::string stderr_text;

  // The "failed" report of an error: its text cut to 65,536 bytes at a character boundary.
  static ProjectWebResourcesReport failed_before_spawn(std::string project_root, VelmoraError error);
};

void to_json(nlohmann::ordered_json& out, const ProjectWebResourcesReport& report);

// The private Gradle daemon registry of one run: "velmora-web-resources-{48 hex}" (0700) in the
// temporary directory, removed with everything in it when dropped unless retained.
class PrivateGradleRegistry {
 public:
  static Result<PrivateGradleRegistry> create();
  PrivateGradleRegistry(PrivateGradleRegistry&& other) noexcept;
  PrivateGradleRegistry& operator=(PrivateGradleRegistry&&) = delete;
  ~PrivateGradleRegistry();

  const std::filesystem::path& path() const noexcept { return path_; }
  void set_retained(bool retained) noexcept { retained_ = retained; }

 private:
  explicit PrivateGradleRegistry(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool retained_ = false;
};

// The marker's parent must be a real owner-only directory of the effective user; an existing
// marker an owner-only regular file of that user.
Status validate_cancel_file(const std::optional<std::filesystem::path>& marker);
Result<bool> cancellation_requested(const std::optional<std::filesystem::path>& marker);

Result<ProjectWebResourcesReport> run_project_web_resources_action_inner(const std::string& project_root,
                                                                         const std::optional<std::filesystem::path>& cancel_file,
                                                                         bool dry_run);
// Errors become "failed" reports, except BuildCancellationFailed (the settlement was not proved).
Result<ProjectWebResourcesReport> run_project_web_resources_action(const std::string& project_root,
                                                                   const std::optional<std::filesystem::path>& cancel_file,
                                                                   bool dry_run);

}  // namespace velmora::commands::web_resources
