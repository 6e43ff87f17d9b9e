// The endpoint a running Studio publishes, inspected for the prepared build and proved again
// before delivery: the fake Studio's own endpoint, then the same files changed under it.
#include <gtest/gtest.h>

#include "native_build_forwarding/endpoint_transport.hpp"
#include "native_build_forwarding/studio_proofs.hpp"
#include "support/fake_studio.hpp"

namespace velmora::native_build_forwarding {
namespace {

namespace fs = std::filesystem;

TEST(EndpointIdentity, TheEndpointMustStayTheOneInspected) {
  for (const std::string kind : {"loopback", "unix"}) {
    SCOPED_TRACE(kind);
    testing::FakeStudio studio;
    const fs::path root = studio.project("pc");
    testing::TempDir dir;
    const auto running = studio.launch_command_endpoint(root, kind, dir / "scenario", dir / "requests");
    const auto pid = static_cast<std::uint32_t>(running->pid());
    const ide_runtime::ValidatedIdeScriptProfile profile{root / ".idea/settings/idea.properties",
                                                         root / ".idea/settings/config", root / ".idea/settings/system"};
    auto inspected = inspect_ide_script_forwarder(pid, profile);
    ASSERT_TRUE(std::holds_alternative<PreparedIdeScriptForwarder>(inspected)) << std::get<std::string>(inspected);
    const auto endpoint = std::get<PreparedIdeScriptForwarder>(inspected);
    EXPECT_EQ(std::holds_alternative<ide_runtime::UnixIdeScriptEndpoint>(endpoint), kind == "unix");
    EXPECT_TRUE(require_current_macos_ide_script_endpoint(pid, profile, endpoint));
    // Another pid than the endpoint's owner is refused with the inspection's own text.
    EXPECT_FALSE(std::holds_alternative<PreparedIdeScriptForwarder>(inspect_ide_script_forwarder(pid + 1, profile)));

    if (kind == "loopback") {
      // Studio restarted on another port: the files name a listener of another process.
      testing::ReportingChild other({testing::helper_path("fake_process")}, {"FAKE_LISTEN=127.0.0.1:0"});
      testing::FakeStudio::publish_endpoint(root, std::to_string(other.port()));
      const Status changed = require_current_macos_ide_script_endpoint(pid, profile, endpoint);
      ASSERT_FALSE(changed);
      EXPECT_NE(changed.error().text(), "project-local IntelliJ command endpoint disappeared before ideScript forwarding");
      for (const char* file : {"config/port", "system/port", "system/token"}) fs::remove(root / ".idea/settings" / file);
    } else {
      // The lock names the same pid but is a new file (made while the old one still holds its inode,
      // so the two cannot share one): the endpoint's identity changed.
      const fs::path lock = root / ".idea/settings/config/.lock";
      testing::write_file(lock.string() + ".new", testing::read_file(lock), 0600);
      fs::rename(lock.string() + ".new", lock);
      EXPECT_EQ(require_current_macos_ide_script_endpoint(pid, profile, endpoint).error().text(),
                "project-local IntelliJ command endpoint changed before ideScript forwarding");
      fs::remove(lock);
      fs::remove(root / ".idea/settings/system/.port");
    }
    EXPECT_EQ(require_current_macos_ide_script_endpoint(pid, profile, endpoint).error().text(),
              "project-local IntelliJ command endpoint disappeared before ideScript forwarding");
    EXPECT_EQ(std::get<std::string>(inspect_ide_script_forwarder(pid, profile)),
              fmt::format("exact Studio process {} exposes no supported project-profile command endpoint; refusing to "
                          "spawn or activate an IDE",
                          pid));
  }
}

}  // namespace
}  // namespace velmora::native_build_forwarding
