/*
 * Drives the guard through one project's states in order: no usable run configuration, a
 * configured but idle server, a live fake server, and the same server gone again. The run
 * configuration and the child process share one port and environment, which lets the guard match
 * the two.
 */
#include "database_restore/server_stop_guard.hpp"

#include <fmt/format.h>

#include <memory>

#include "support/fake_java.hpp"

namespace velmora::database_restore {
namespace {

namespace fs = std::filesystem;

std::string guard_text(const fs::path& root, std::string_view application) {
  auto status = FreshConfiguredServerGuard().ensure_stopped(root, application);
  return status ? "ok" : status.error().text();
}

// The project's Application "Server" with no server process, then with its (fake) server running.
TEST(FreshConfiguredServerGuard, RefusesWhileTheServerRuns) {
  testing::FakeJdk jdk;
  const fs::path root = jdk.project("project");
  // Picked before anything is written because the configuration and the child must name the same
  // port.
  const std::uint16_t port = testing::free_loopback_port();
  EXPECT_EQ(guard_text(root, "Server"), "selected Application does not expose an exact configured server target");

  fs::create_directories(root / ".idea/settings");
  testing::write_file(root / ".idea/settings/idea.properties", "idea.config.path=x\n");
  testing::write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=local", port));
  EXPECT_EQ(guard_text(root, "Server"), "ok");
  // The configuration covers "Server" only, so another name is still refused.
  EXPECT_EQ(guard_text(root, "Other"), "selected Application does not expose an exact configured server target");

  auto server = std::make_unique<testing::ReportingChild>(
      testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                               "-Dgw.devroot.dir=" + root.string(), testing::kServerMain}),
      std::vector<std::string>{fmt::format("FAKE_LISTEN=127.0.0.1:{}", port)});
  EXPECT_EQ(guard_text(root, "Server"), "database restore is blocked while the selected Application server is running");
  // Destroying the child ends the fake server; the guard must look afresh and not remember the
  // refusal.
  server.reset();
  EXPECT_EQ(guard_text(root, "Server"), "ok");
}

}  // namespace
}  // namespace velmora::database_restore
