#pragma once
// The command lines of the two fixed routes of a project task: the fixed Gradle Build (the
// project's gwb wrapper compiling the configuration module, for a selected Application with its
// environment and exact Java home) and the Clean (`gwb clean`). Planning reads the run
// configurations and the Java runtime; it runs nothing and never uses ambient Java for an
// Application.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "process/command_spec.hpp"

namespace velmora::commands {

struct ExternalFallbackPlan {
  process::CommandSpec spec;
  std::optional<std::filesystem::path> planned_java_home;
  bool application_selected = false;
};

struct CleanPlan {
  process::CommandSpec spec;
  std::filesystem::path java_home;
};

Result<ExternalFallbackPlan> build_project_external_fallback_spec(const std::filesystem::path& project_root,
                                                                  const std::optional<std::string>& application,
                                                                  bool dry_run,
                                                                  headless_jps::HeadlessJpsBuildScope scope,
                                                                  bool ignore_gosu_failures);
Result<CleanPlan> build_project_clean_spec(const std::filesystem::path& project_root,
                                           const std::optional<std::string>& application);
// "Clean Java runtime: `{}` (Application `{}`)\n".
std::string clean_runtime_line(const CleanPlan& plan, std::string_view application);

}  // namespace velmora::commands
