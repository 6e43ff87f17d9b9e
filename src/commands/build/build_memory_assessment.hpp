#pragma once
// `measure-project-build-memory`: one full all-target JPS rebuild of a project through its standalone
// JPS broker, reported without changing any heap setting. There is no retry, no heap change and no
// Gradle fallback, whatever the broker answers. Blocking: the project queue, a process scan, the
// broker client.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "process/process_output.hpp"

namespace velmora::commands::build_memory_assessment {

Result<process::ProcessOutput> measure_project_build_memory(const std::filesystem::path& project_root,
                                                            const std::string& application,
                                                            const std::filesystem::path& ide_app,
                                                            const std::optional<std::filesystem::path>& cancel_file,
                                                            bool dry_run);

// A dry run is accepted only when nothing reached a compiler, a real run only when it did.
Result<process::ProcessOutput> assessment_outcome(const headless_jps::HeadlessJpsBuildOutcome& outcome, bool dry_run);

}  // namespace velmora::commands::build_memory_assessment
