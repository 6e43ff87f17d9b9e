#pragma once
// The child that builds a project's web resources: `/bin/sh -c ". /dev/fd/N" ./. webResources
// -Dgw.webapp.dir=idea/webapp -Pprod={minify}`, sourcing the verified wrapper snapshot through
// its descriptor, in the bound project directory, with the bound Java home as JAVA_HOME and the
// bound Node `bin` first on PATH. Between fork and exec the child proves every descriptor it was
// handed still names what was bound (ESTALE otherwise) and keeps only the snapshot and the Java
// home open across exec. The supervised form adds a private Gradle registry and its own session.

#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "platform/spawn.hpp"
#include "process/bound_java_home.hpp"
#include "process/bound_node_toolchain.hpp"
#include "process/supervised_run.hpp"

namespace velmora::process {

inline constexpr std::size_t kWebResourcesCaptureLimit = 65536;

struct BoundWebResourcesInputs {
  int project_fd = -1;
  int wrapper_fd = -1;
  const BoundJavaHome* java_home = nullptr;
  const BoundProjectNodeToolchain* node = nullptr;
  bool minify = true;
};

// A ready-to-spawn command whose child hook owns duplicates of every bound descriptor.
Result<platform::SpawnRequest> prepare_web_resources_command_bound_with_hooks(const BoundWebResourcesInputs& inputs);

// GRADLE_OPTS (no daemon, the registry as daemon registry base) and _JAVA_OPTIONS; refuses a
// registry path Gradle's option parsing could split or a quote could escape.
Status configure_owned_web_resources_gradle(platform::SpawnRequest& command, const std::filesystem::path& registry);

// Prepares, configures and runs the child as the leader of a new session under the supervised
// runner; `binder` (optional) receives the child's exact identity (the Build Accelerator build
// lease's record).
SupervisedRunResult run_web_resources_command_bound_supervised(const BoundWebResourcesInputs& inputs,
                                                               const std::filesystem::path& registry,
                                                               const std::optional<std::filesystem::path>& cancel_marker,
                                                               SupervisedSpawnHook binder);

}  // namespace velmora::process
