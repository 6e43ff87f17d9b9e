#pragma once
// A project root, a private readiness state directory and one exact server binding whose
// login readiness can be recorded, for the server-ready notification tests.

#include <filesystem>
#include <optional>
#include <string>

#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring::ready_test {

inline process_scan::ConfiguredServerReadinessBinding binding(std::uint32_t pid = 4242, std::uint16_t port = 8180) {
  return process_scan::ConfiguredServerReadinessBinding{
      .server_url = "http://127.0.0.1:" + std::to_string(port) + "/pc",
      .application_name = "Server",
      .process_instance_id = "linux:boot:" + std::to_string(pid),
      .environment_property = "gw.pc.env",
      .environment_value = "local",
      .pid = pid,
      .port = port,
  };
}

struct ReadyDirs {
  testing::TempDir tmp;
  std::filesystem::path project = tmp / "project";
  std::filesystem::path state = tmp / "state";
  std::optional<std::filesystem::path> state_dir = state;

  ReadyDirs() { std::filesystem::create_directories(project); }

  // Records login readiness for the binding under the current epoch.
  void record(const process_scan::ConfiguredServerReadinessBinding& b) const {
    const auto epoch =
        process_scan::read_server_login_readiness_invalidation_epoch(state_dir, project, b.application_name);
    ASSERT_TRUE(epoch) << epoch.error().text();
    const auto recorded =
        process_scan::record_server_login_readiness_if_epoch_unchanged_with_state_dir(state_dir, project, b, *epoch);
    ASSERT_TRUE(recorded) << recorded.error().text();
  }
};

}  // namespace velmora::monitoring::ready_test
