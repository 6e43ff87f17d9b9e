#pragma once
// The project registry: which Zedorizid project and which IntelliJ Application one command means,
// when the caller may name a root, an Application, both or neither.
//
// The records are the configuration's projects in order (each with the IDE processes found for
// its root when the registry was built), or, without any, the current directory alone. The
// project is, by the first rule that decides: the explicit root; ZEDORIZID_PROJECT_ROOT
// (trimmed); the record named by ZEDORIZID_PROJECT_NAME; the deepest configured root holding
// the current directory (the later on a tie); the record with the most IDE processes (a
// configured Application breaks a tie, then the later record); the first record. The
// Application is: the explicit one (the two letters "pc" in any case only when a run
// configuration is spelt exactly so); the record's configured one, matched exactly or in ASCII
// case against the run configurations (two or more case-insensitive matches are ambiguous);
// the project's default (its selected Application configuration, else "Server", else the first
// named one); "TestServer" when the record's first IDE process's command line names a test
// server; "Server". Nothing is written; every call reads the environment and files anew.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "error/result.hpp"
#include "ide/process_classification.hpp"

namespace velmora::control::projects {

struct ProjectRecord {
  std::filesystem::path root;  // as configured
  std::vector<ide::IdeProcessSnapshot> processes;
  std::optional<std::string> name;
  std::optional<std::string> application_name;
};

struct ProjectTarget {
  std::filesystem::path root;
  std::optional<ProjectRecord> record;
};

struct ProjectSelection {
  std::filesystem::path root;
  std::string application_name;  // empty from resolve_selection_without_application
  std::optional<std::string> project_name;
};

// The IDE processes of one root; a failure counts as none.
using ProcessDiscovery = std::function<Result<std::vector<ide::IdeProcessSnapshot>>(const std::filesystem::path&)>;

class ProjectRegistry {
 public:
  // With the machine's process listing (one per configured project).
  static Result<ProjectRegistry> from_config(const std::optional<config::AppConfig>& config);
  static Result<ProjectRegistry> from_config(const std::optional<config::AppConfig>& config,
                                             const ProcessDiscovery& discovery);

  const std::vector<ProjectRecord>& records() const noexcept { return records_; }
  const ProjectRecord* record_for_root(const std::filesystem::path& root) const;
  Result<ProjectTarget> resolve_project_target(const std::optional<std::filesystem::path>& explicit_root) const;
  Result<ProjectSelection> resolve_selection(std::optional<std::filesystem::path> explicit_root,
                                             std::optional<std::string> explicit_application) const;
  Result<ProjectSelection> resolve_selection_without_application(
      const std::optional<std::filesystem::path>& explicit_root) const;

 private:
  explicit ProjectRegistry(std::vector<ProjectRecord> records) : records_(std::move(records)) {}
  std::vector<ProjectRecord> records_;
};

// The canonical absolute path, or the path as given when that fails.
std::filesystem::path canonicalize_path_for_identity(const std::filesystem::path& path);
// Component by component, byte for byte; "." after the first component and repeated or trailing
// separators are skipped.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether the current directory is the root or lies inside it (both canonicalised).
bool path_matches_current_dir(const std::filesystem::path& current_dir, const std::filesystem::path& root);
Result<std::optional<std::string>> default_application_name_for_root(const std::filesystem::path& root);

}  // namespace velmora::control::projects
