/*
 * Gives the readiness tests a scratch project directory with a state path beside it, one complete
 * binding and a way to read file modes; the path helpers go through the same key functions as the
 * code under test.
 */
#pragma once
// A temporary readiness state directory beside a project root, and a complete binding.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "process_scan/readiness_stamp.hpp"
#include "process_scan/readiness_state.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process_scan::readiness_test {

struct ReadinessDirs {
  // Members initialise in declaration order, so tmp must stay first: the paths below are built
  // from it.
  testing::TempDir tmp;
  std::filesystem::path project = tmp / "project";
  std::filesystem::path state = tmp / "state";
  std::optional<std::filesystem::path> state_dir = state;

  // Creates the project but not the state directory, so a test can check what creates that.
  ReadinessDirs() { std::filesystem::create_directories(project); }

  std::string application_key(const std::string& application) const {
    return server_readiness_application_key(readiness_project_key(project), application);
  }
  std::filesystem::path stamp_path(const std::string& application, std::uint16_t port) const {
    return server_login_readiness_stamp_path(state_dir, project, application, port);
  }
};

inline ConfiguredServerReadinessBinding binding(std::string application = "Server", std::uint16_t port = 8080) {
  return ConfiguredServerReadinessBinding{
      .server_url = "http://localhost:" + std::to_string(port) + "/pc",
      .application_name = std::move(application),
      .process_instance_id = std::string(64, 'a'),
      .environment_property = "gw.pc.env",
      .environment_value = "local",
      .pid = 4242,
      .port = port,
  };
}

inline unsigned permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  // lstat reports on a link itself, not on its target.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace velmora::process_scan::readiness_test
