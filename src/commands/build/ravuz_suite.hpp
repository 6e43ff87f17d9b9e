#pragma once
// `run-project-gunit-suite`: one RAvuz suite of a project through its gwb wrapper
// (`modules:configuration:runSuite` with the compile task excluded), against the classes of the
// last successful Build, which its RAvuz build receipt proves for exactly this Application and Java
// runtime; after a JPS Build the classpath bridge puts that Build's outputs first on the suite's
// classpath. While the suite runs no compiler may write the project's outputs (the broker is stopped
// and settled and the exclusion lease held), and the forked test JVM's heap comes from the
// project's focused RAvuz memory plan through build-memory admission. Blocks the calling thread
// for the whole run.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "process/process_output.hpp"

namespace velmora::commands {

Status validate_ravuz_suite_name(std::string_view suite);
Result<std::filesystem::path> canonical_focused_ravuz_java_home(const std::filesystem::path& java_home);
Result<process::CommandSpec> build_project_ravuz_suite_spec(const std::filesystem::path& project_root,
                                                            const std::filesystem::path& java_home,
                                                            std::string_view suite, std::uint64_t heap_mebibytes,
                                                            std::uint64_t host_ceiling_mebibytes,
                                                            bool capacity_enforcement);

Result<process::ProcessOutput> run_project_ravuz_suite_with_memory_policy(const std::filesystem::path& project_root,
                                                                          std::string_view application,
                                                                          std::string_view suite, bool dry_run,
                                                                          bool capacity_enforcement);

}  // namespace velmora::commands
