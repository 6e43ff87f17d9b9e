/*
 * Rechecks a launch that was validated earlier against the present state of the project, the JDK
 * and the IDE. The main check goes from the heap binding to the Application's configuration and
 * XML file, then to the Java it resolves to, and last to the IDE build and the launch's stored
 * files. The first mismatch ends it with an error. Nothing in the launch is updated, so a changed
 * value is refused and not adopted. The ownership variant runs the same checks before it calls the
 * proof it was given.
 */
#include "jps_launch/selected_application.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "error/io_error.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_memory/build_memory_plan.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_launch/selected_ide.hpp"
#include "jps_records/status_records.hpp"
#include "ide_runtime/java_selection.hpp"
#include "paths/display.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

// The limit counts bytes, not characters, so a name of 100 three-byte UTF-8 characters is already
// too long.
bool valid_identity(std::string_view name) {
  return !name.empty() && name.size() <= 256 && !metadata_properties::contains_control(name);
}

}  // namespace

// Surrounding spaces are not trimmed here, unlike in validate_selected_application, so they count
// towards the length.
Status validate_inspection_application(std::string_view application_name) {
  if (!valid_identity(application_name)) return failure("selected Application identity is invalid");
  return ok();
}

Status validate_selected_application(const ValidatedBuildMainLaunch& launch, std::string_view application_name) {
  TRY(validate_bound_build_process_heap(launch.heap_launch()));
  // The trimmed name is a view into the caller's text, and both the lookup and the comparison
  // below use it.
  const std::string_view name = text::trim(application_name);
  if (!valid_identity(name)) return failure("selected Application identity is invalid");
  auto configuration =
      project::ZedorizidProject(launch.project_root).find_run_configuration_by_type_and_name("Application", name);
  if (!configuration) {
    return failure(fmt::format("cannot resolve selected Application: {}", configuration.error().text()));
  }
  // The configuration found must carry exactly the trimmed name and be an Application, whatever
  // the lookup accepted as a match.
  if (configuration->name != name || !configuration->is_application_configuration()) {
    return failure("selected Application identity changed");
  }
  const fs::path& xml = configuration->source_path;
  // lstat describes a symbolic link itself, so a link to a regular file fails the S_ISREG test;
  // stat would follow it.
  struct stat status {};
  if (::lstat(xml.c_str(), &status) != 0) {
    return failure(fmt::format("cannot inspect selected Application XML `{}`: {}", paths::display(xml),
                               IoError::from_errno(errno).text()));
  }
  if (!S_ISREG(status.st_mode)) return failure("selected Application XML is not a regular non-symlink file");
  std::error_code error;
  // lstat still follows links in the parent directories. Resolving the full path exposes an XML
  // file reached through a linked directory that leads out of the project.
  const fs::path canonical = fs::canonical(xml, error);
  if (error) return failure(fmt::format("cannot resolve selected Application XML: {}", error.message()));
  if (!path_root_index::lies_under_or_equals(canonical, launch.project_root)) {
    return failure("selected Application XML escapes the project");
  }

  // The runtime is resolved again from the configuration just found, so a JDK switched since
  // validation shows up in the comparison below.
  const auto runtime = ide_runtime::resolve_intellij_java_runtime(launch.project_root, &*configuration);
  if (!runtime) return failure(fmt::format("cannot resolve selected Application JDK: {}", runtime.error().text()));
  if (!runtime->java_home) return failure("selected Application has no resolved Java runtime");
  const fs::path java = TRY(canonical_file(*runtime->java_home / "bin/java", "selected Application Java"));
  if (!same_path_components(java, launch.java_executable)) {
    return failure(fmt::format("selected Application JDK `{}` no longer matches the validated BuildMain JDK `{}`",
                               paths::display(java), paths::display(launch.java_executable)));
  }

  const std::string product_build = TRY(validate_supported_product(launch.ide_home));
  if (product_build != launch.product_build) return failure("selected IDE build changed after capability validation");
  // The stored path is resolved again and must come back unchanged; if it now resolves elsewhere,
  // the launch is refused.
  if (!same_path_components(TRY(canonical_file(launch.java_executable, "validated BuildMain Java")),
                            launch.java_executable)) {
    return failure("validated BuildMain Java identity changed");
  }
  // One differing entry refuses the whole launch, since the builder would otherwise load other
  // classes than those validated.
  for (const fs::path& entry : launch.builder_classpath) {
    if (!same_path_components(TRY(canonical_file(entry, "validated JPS classpath entry")), entry)) {
      return failure("validated JPS classpath identity changed");
    }
  }
  return ok();
}

Status validate_selected_application_and_ownership(const ValidatedBuildMainLaunch& launch,
                                                   std::string_view application_name,
                                                   std::optional<std::uint32_t> own_builder_pid,
                                                   const HeadlessJpsOwnershipProof& prove_ownership) {
  // A failed launch check returns here, so the proof is not called for a launch that is already
  // refused.
  TRY(validate_selected_application(launch, application_name));
  return prove_ownership(launch.project_root, own_builder_pid);
}

}  // namespace velmora::headless_jps
