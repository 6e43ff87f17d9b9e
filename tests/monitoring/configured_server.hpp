#pragma once
// A project with one configured server Application ("Server": the server main class, gw.port and
// the environment gw.pc.env=local) and fake server JVMs for it: the fake JDK's java started with
// the server's command line, listening where the test says.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logs/app_owned_log.hpp"
#include "monitoring/event_details.hpp"
#include "monitoring/startup_monitor_request.hpp"
#include "monitoring/startup_spawn_signal.hpp"
#include "platform/unique_fd.hpp"
#include "support/fake_java.hpp"

namespace velmora::testing {

inline bool loopback_port_is_free(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A UI port whose stop port (one below) is free too.
inline std::uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::uint16_t port = free_loopback_port();
    if (port > 2 && loopback_port_is_free(static_cast<std::uint16_t>(port - 1))) return port;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

// Puts a new empty private file in the place of `path` (created before the old one goes, so it
// cannot reuse the old inode).
inline void replace_with_new_file(const std::filesystem::path& path) {
  const auto fresh = path.parent_path() / (path.filename().string() + ".new");
  write_file(fresh, "");
  std::filesystem::permissions(fresh, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(fresh, path);
}

class ConfiguredServerTest : public ::testing::Test {
 protected:
  FakeJdk jdk;
  std::filesystem::path root = jdk.project("project");
  TempDir state;
  // The port the server runs with.
  std::uint16_t port = free_port_pair();
  std::unique_ptr<ReportingChild> server;

  void SetUp() override { configure(port); }

  // The run configuration with this gw.port (the configured UI port the login probe knocks on).
  void configure(std::uint16_t configured_port, const std::string& context = "") const {
    write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=local{}", configured_port, context));
  }

  std::vector<std::string> server_argv() const {
    return java_argv(jdk, {"-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                           "-Dgw.devroot.dir=" + root.string(), kServerMain});
  }

  // Starts the server JVM listening on `listen` ("127.0.0.1:P,..."); extra FAKE_ settings go to
  // `extra_env`.
  std::uint32_t start_server(const std::string& listen, std::vector<std::string> extra_env = {}) {
    const bool forks = std::find(extra_env.begin(), extra_env.end(), "FAKE_FORK=1") != extra_env.end();
    extra_env.push_back("FAKE_LISTEN=" + listen);
    server.reset();  // frees the ports of a previous server first
    server = std::make_unique<ReportingChild>(server_argv(), std::move(extra_env), forks ? 2 : 1);
    return static_cast<std::uint32_t>(server->pid());
  }
  std::string both_ports() const { return fmt::format("127.0.0.1:{},127.0.0.1:{}", port, port - 1); }

  monitoring::StartupMonitorRequest request(std::optional<monitoring::StartupSpawnSignal> signal) const {
    monitoring::StartupMonitorRequest r;
    r.project_root = root;
    r.application_name = "Server";
    r.readiness_state_dir = state.path();
    r.monitoring.poll_interval_ms = 50;
    r.spawn_signal = std::move(signal);
    return r;
  }

  // A start bound to its authority: a reserved per-launch log, an exact spawn, a frozen identity.
  struct Launch {
    monitoring::StartupMonitorRequest request;
    std::optional<logs::AppOwnedLogIdentity> frozen;
  };
  Launch bound_launch() {
    auto reserved = logs::reserve_app_owned_server_log(root, "Server");
    EXPECT_TRUE(reserved) << reserved.error().text();
    const auto pid = start_server(both_ports());
    auto signal = monitoring::StartupSpawnSignal::pending();
    EXPECT_EQ(signal.mark_spawned(monitoring::unix_time_millis(), pid), monitoring::StartupSpawnTransition::Recorded);
    Launch l{request(signal), reserved->identity};
    l.request.app_owned_server_log = reserved->path;
    return l;
  }
};

}  // namespace velmora::testing
