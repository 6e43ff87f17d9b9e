#pragma once
// A valid fence in phase `stopping` for a project root, with made-up identities: enough for
// the fence file's own rules, which check no process or directory on disk.

#include <filesystem>
#include <string>

#include "jps_state/broker_fence.hpp"
#include "jps_records/launch_inputs.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::testing {

inline headless_jps::DurableBrokerFence stopping_broker_fence(const std::filesystem::path& root) {
  headless_jps::DurableBrokerFence fence;
  fence.project_root = root;
  fence.application_name = "App";
  fence.product_build = "IU-1";
  fence.capability_id = "zedorizid-jps-terminal-abi-v1";
  fence.jdk_version = "17";
  fence.generation_fingerprint = std::string(64, 'a');
  fence.ide_home = "/ide";
  fence.java_executable = "/ide/java";
  fence.broker_socket = {"/tmp/s.sock", 1, 2};
  // Above the kernel's pid limit: no child of the test can have it (the fence refuses a repeated pid).
  fence.broker = {999'999'999, "i"};
  fence.phase = headless_jps::DurableBrokerPhase::Stopping;
  fence.compile_server = {root / ".idea/settings/system/compile-server", 1, 3};
  fence.output_roots = {{root / "out", std::nullopt, std::nullopt}};
  return fence;
}

// The stopping fence with the real ownership evidence of the project's compile-server root
// (created here) and output root, so that changes which re-capture the evidence pass.
inline headless_jps::DurableBrokerFence broker_fence_with_real_ownership(const std::filesystem::path& root) {
  headless_jps::DurableBrokerFence fence = stopping_broker_fence(root);
  std::filesystem::create_directories(fence.compile_server.path);
  fence.compile_server =
      *headless_jps::capture_durable_path_ownership(root, fence.compile_server.path, "JPS compile-server root", true);
  fence.output_roots = *headless_jps::capture_durable_output_ownership(root, {root / "out"});
  return fence;
}

// A launch of the fence's compiler generation: a validated launch, or the status inputs of one.
template <class Launch = headless_jps::ValidatedBuildMainLaunch>
inline Launch launch_of_fence_generation(const headless_jps::DurableBrokerFence& fence) {
  Launch launch;
  launch.project_root = fence.project_root;
  launch.product_build = fence.product_build;
  launch.jdk_version = fence.jdk_version;
  launch.generation_fingerprint = fence.generation_fingerprint;
  launch.ide_home = fence.ide_home;
  launch.java_executable = fence.java_executable;
  launch.compile_server_root = fence.compile_server.path;
  return launch;
}

// The fence's request fields, session and write state as a Build that reached its controller
// left them.
inline void record_attempted_request(headless_jps::DurableBrokerFence& fence) {
  fence.session_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  fence.request_write_state = headless_jps::JpsRequestWriteState::AttemptedUncertain;
  fence.request_kind = "project_make";
  fence.scope_parameter_fingerprint = std::string(64, 'b');
  fence.request_fingerprint = std::string(64, 'c');
}

}  // namespace velmora::testing
