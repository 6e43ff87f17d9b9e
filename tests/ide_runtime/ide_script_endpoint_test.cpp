#include "ide_runtime/ide_script_endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/fake_java.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using State = MacosIdeScriptEndpointState;

std::uint32_t u32(pid_t pid) { return static_cast<std::uint32_t>(pid); }

void write_private(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  testing::write_file(path, text);
  ::chmod(path.c_str(), mode);
}

class IdeScriptEndpoint : public ::testing::Test {
 protected:
  IdeScriptEndpoint() {
    fs::create_directories(profile.config_path);
    fs::create_directories(profile.system_path);
  }
  MacosIdeScriptEndpointInspection inspect(pid_t pid) { return inspect_macos_ide_script_endpoint(profile, u32(pid)); }
  void expect_unsafe(pid_t pid, const std::string& message) {
    const auto inspection = inspect(pid);
    EXPECT_EQ(inspection.state, State::unsafe);
    EXPECT_EQ(inspection.message, message);
  }
  // A running Studio stand-in listening on a loopback port, with the legacy files published.
  std::unique_ptr<testing::ReportingChild> legacy_studio() {
    auto child = std::make_unique<testing::ReportingChild>(
        std::vector<std::string>{testing::helper_path("fake_process").string()},
        std::vector<std::string>{"FAKE_LISTEN=127.0.0.1:0"});
    write_private(profile.config_path / "port", std::to_string(child->port()), 0644);
    write_private(profile.system_path / "port", "+" + std::to_string(child->port()) + "\n", 0644);
    write_private(profile.system_path / "token", "secret-token\n");
    return child;
  }

  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  ValidatedIdeScriptProfile profile{base / "idea.properties", base / "c", base / "s"};
};

TEST_F(IdeScriptEndpoint, LegacyEndpointOwnedByTheExactStudio) {
  EXPECT_EQ(inspect(1).state, State::absent);
  const auto studio = legacy_studio();
  const auto present = inspect(studio->pid());
  ASSERT_EQ(present.state, State::present) << present.message;
  EXPECT_EQ(std::get<LegacyIdeScriptEndpoint>(*present.endpoint),
            (LegacyIdeScriptEndpoint{profile.config_path, profile.system_path, u32(studio->pid()), studio->port()}));
  const std::string prefix = "project-local IntelliJ command endpoint is unsafe or malformed: ";
  expect_unsafe(1, prefix + "project-local IntelliJ loopback command endpoint is not owned by exact Studio process 1");

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string message;
  };
  const fs::path token = profile.system_path / "token";
  const fs::path config_port = profile.config_path / "port";
  const Case cases[] = {
      {"a token readable by the group", [&] { ::chmod(token.c_str(), 0640); },
       prefix + "IntelliJ command endpoint file `" + token.string() +
           "` failed ownership, mode, link, or size validation"},
      {"a token with a space", [&] { write_private(token, "secret token"); },
       prefix + "project-local IntelliJ command token has an invalid shape"},
      {"ports that differ", [&] { write_private(config_port, "1", 0644); },
       prefix + "project-local IntelliJ config/system command ports do not match"},
      {"port zero", [&] { write_private(config_port, "0", 0644); },
       prefix + "project-local IntelliJ command port must be nonzero"},
      {"a port above 65535", [&] { write_private(config_port, "65536", 0644); },
       prefix + "project-local IntelliJ command port is not a valid TCP port"},
      {"a group-writable port file", [&] { ::chmod(config_port.c_str(), 0664); },
       prefix + "IntelliJ command endpoint file `" + config_port.string() +
           "` failed ownership, mode, link, or size validation"},
      {"a port file of 513 bytes", [&] { write_private(config_port, std::string(513, '1'), 0644); },
       prefix + "IntelliJ command endpoint file `" + config_port.string() +
           "` failed ownership, mode, link, or size validation"},
      {"only the token",
       [&] {
         fs::remove(config_port);
         fs::remove(profile.system_path / "port");
       },
       "project-local IntelliJ command endpoint is partial; refusing to spawn or activate an IDE"},
  };
  for (const Case& c : cases) {
    c.spoil();
    expect_unsafe(studio->pid(), c.message);
    write_private(config_port, std::to_string(studio->port()), 0644);
    write_private(profile.system_path / "port", std::to_string(studio->port()), 0644);
    write_private(token, "secret-token");
    ASSERT_EQ(inspect(studio->pid()).state, State::present) << c.name;
  }
}

TEST_F(IdeScriptEndpoint, UnixEndpointOwnedByTheExactStudio) {
  const fs::path port = profile.system_path / ".port";
  const fs::path lock = profile.config_path / ".lock";
  testing::ReportingChild studio({testing::helper_path("fake_process").string()},
                                 {"FAKE_UNIX_LISTEN=" + port.string()});
  const std::string prefix = "project-local IntelliJ Unix command endpoint is unsafe or malformed: ";
  // A socket without its lock, or the reverse, is half an endpoint, whatever legacy files exist.
  write_private(profile.config_path / "port", "1");
  expect_unsafe(studio.pid(),
                "project-local IntelliJ Unix command endpoint is partial; refusing to spawn or activate an IDE");
  fs::remove(profile.config_path / "port");

  write_private(lock, std::to_string(studio.pid()), 0644);
  const auto present = inspect(studio.pid());
  ASSERT_EQ(present.state, State::present) << present.message;
  const auto& endpoint = std::get<UnixIdeScriptEndpoint>(*present.endpoint);
  EXPECT_FALSE(endpoint.redirected);
  EXPECT_EQ(endpoint.socket_path, port);
  EXPECT_EQ(endpoint.lock_path, lock);
  struct stat st {};
  ASSERT_EQ(::lstat(port.c_str(), &st), 0);
  EXPECT_EQ(endpoint.socket_identity, (FileIdentity{st.st_dev, st.st_ino}));

  write_private(lock, "+1\n", 0644);
  expect_unsafe(studio.pid(), prefix +
                                  "project-local IntelliJ process lock belongs to PID 1, not exact Studio process " +
                                  std::to_string(studio.pid()));
  write_private(lock, "1", 0644);
  expect_unsafe(1, prefix + "project-local IntelliJ Unix command endpoint is not owned by exact Studio process 1");
  write_private(lock, std::to_string(studio.pid()), 0664);
  expect_unsafe(studio.pid(), prefix + "IntelliJ process lock `" + lock.string() +
                                  "` failed type, ownership, mode, link, or size validation");
  fs::remove(lock);
  expect_unsafe(studio.pid(),
                "project-local IntelliJ Unix command endpoint is partial; refusing to spawn or activate an IDE");
}

TEST_F(IdeScriptEndpoint, RedirectFilesOnlyForLongProfilePaths) {
  write_private(profile.system_path / ".port", "/tmp/.ij_redirected_port_42_1");
  write_private(profile.config_path / ".lock", "42");
  expect_unsafe(42,
                "project-local IntelliJ Unix command endpoint is unsafe or malformed: project-local IntelliJ Unix "
                "command redirect is present for a profile path that does not require JetBrains redirection");
  write_private(profile.system_path / ".port", "x", 0622);
  expect_unsafe(
      42, "project-local IntelliJ Unix command endpoint is unsafe or malformed: IntelliJ Unix command endpoint `" +
              (profile.system_path / ".port").string() + "` is neither a safe socket nor a safe redirect file");
}

TEST(IdeScriptEndpointTexts, PidsPortsAndRedirects) {
  EXPECT_EQ(parse_macos_ide_script_pid(" +42\n").value(), 42u);
  EXPECT_EQ(parse_macos_ide_script_pid("0").error().text(), "project-local IntelliJ process lock PID must be nonzero");
  EXPECT_EQ(parse_macos_ide_script_pid("-1").error().text(), "project-local IntelliJ process lock is not a valid PID");
  EXPECT_EQ(parse_macos_ide_script_pid("+").error().text(), "project-local IntelliJ process lock is not a valid PID");
  EXPECT_EQ(parse_macos_ide_script_pid("\xFF").error().text(), "project-local IntelliJ process lock is not UTF-8");
  EXPECT_EQ(parse_macos_legacy_ide_script_port("+63342").value(), 63342);
  EXPECT_EQ(parse_macos_legacy_ide_script_port("").error().text(),
            "project-local IntelliJ command port is not a valid TCP port");

  const std::string refused =
      "project-local IntelliJ Unix command redirect does not match exact Studio process 42 temporary-socket format";
  EXPECT_EQ(parse_macos_redirected_ide_script_socket_path("/tmp/.ij_redirected_port_42_17", 42).value(),
            "/tmp/.ij_redirected_port_42_17");
  for (const char* text :
       {"/tmp/.ij_redirected_port_42_017", "/tmp/.ij_redirected_port_43_1", "/var/.ij_redirected_port_42_1",
        "tmp/.ij_redirected_port_42_1", "/tmp/.ij_redirected_port_42_", "/tmp/x/.ij_redirected_port_42_1"}) {
    EXPECT_EQ(parse_macos_redirected_ide_script_socket_path(text, 42).error().text(), refused) << text;
  }
  EXPECT_EQ(parse_macos_redirected_ide_script_socket_path(" /tmp/.ij_redirected_port_42_1", 42).error().text(),
            "project-local IntelliJ Unix command redirect is empty or malformed");
}

TEST(UnixSocketOwner, OneHolderOrNone) {
  testing::TempDir dir;
  const fs::path socket = fs::canonical(dir.path()) / "s.sock";
  EXPECT_EQ(exact_macos_unix_socket_owner_pid(socket), std::nullopt);
  testing::ReportingChild holder({testing::helper_path("fake_process").string()},
                                 {"FAKE_UNIX_LISTEN=" + socket.string()});
  EXPECT_EQ(exact_macos_unix_socket_owner_pid(socket), u32(holder.pid()));
  // The same socket named through a link to its directory.
  fs::create_directory_symlink(socket.parent_path(), socket.parent_path() / "link");
  EXPECT_EQ(exact_macos_unix_socket_owner_pid(socket.parent_path() / "link/s.sock"), u32(holder.pid()));
  // Two processes holding it: no exact owner.
  const fs::path shared = fs::canonical(dir.path()) / "shared.sock";
  testing::ReportingChild forked({testing::helper_path("fake_process").string()},
                                 {"FAKE_UNIX_LISTEN=" + shared.string(), "FAKE_FORK=1"}, 2);
  EXPECT_EQ(exact_macos_unix_socket_owner_pid(shared), std::nullopt);
}

}  // namespace
}  // namespace velmora::ide_runtime
