#pragma once
// Everything the broker needs to start the builder and the controller for one compiler
// generation, every path canonical and every argument validated, with the generation's identity
// (capability fingerprint, classpath manifest, model watch roots, generation fingerprint). Also
// the roots the source watcher covers and the project-local class directories the builder may
// write, which are attributed to the generation rather than to the user.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"
#include "jps_memory/build_memory_plan.hpp"
#include "jps_capability/capability_witness.hpp"
#include "jps_launch/generation_classpath.hpp"
#include "jps_records/launch_inputs.hpp"
#include "jps_launch/launch_plan.hpp"

namespace velmora::headless_jps {

struct ValidatedBuildMainLaunch {
  std::filesystem::path project_root;
  std::string product_build;
  std::filesystem::path ide_home;
  std::filesystem::path java_executable;
  std::filesystem::path javac_executable;
  std::filesystem::path fallback_jdk_home;
  std::filesystem::path preload_config_path;
  std::filesystem::path compile_server_root;
  std::filesystem::path fs_state_path;
  std::vector<std::string> builder_arguments;
  std::vector<std::filesystem::path> builder_classpath;
  std::string capability_fingerprint;
  std::vector<std::string> reflection_opens;
  GenerationClasspathManifest classpath_manifest;
  std::vector<std::filesystem::path> model_watch_roots;
  std::string jdk_version;
  std::string generation_fingerprint;
  std::optional<build_memory_tuning::BuildMemoryProfileKey> memory_profile_key;
  std::optional<dynamic_capability::CapabilityInputWitness> capability_witness;
  std::optional<std::string> application_module;
  std::optional<std::string> osgi_group_module;
  std::uint64_t build_process_heap_mebibytes = 0;
  std::optional<SelectedMakePolicy> make_policy;
  bool compile_tests = false;
  std::optional<bool> include_tests;  // absent when not proved
  bool operator==(const ValidatedBuildMainLaunch&) const = default;

  // The manifest's project-local roots and the model watch roots; reads nothing.
  std::vector<std::filesystem::path> generation_watch_roots() const;
  // The project-local class directories of the manifest the builder may write.
  Result<std::vector<std::filesystem::path>> generation_owned_write_roots() const;
  // What the build-memory heap checks read of the launch.
  BuildMainHeapLaunch heap_launch() const;
};

// The status fields of a launch, which is kept with them.
LaunchStatusInputs launch_status_inputs(std::shared_ptr<const ValidatedBuildMainLaunch> launch);

}  // namespace velmora::headless_jps
