#include "selenium/driver_process.hpp"

#include <signal.h>

#include <chrono>

#include "platform/loopback_listener.hpp"
#include "platform/process_instance_id.hpp"
#include "support/driver_sources.hpp"
#include "support/fake_java.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::selenium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake driver provisioned into a private cache, started through the real spawn path.
class FakeDriver : public ::testing::Test {
 protected:
  testing::TempDir dir;
  webdriver::ChromeDriverSources sources = testing::driver_sources_for(testing::helper_path("fake_webdriver"));
  webdriver::ChromeDriverInstall install =
      webdriver::ChromeDriverManager(dir.path() / "cache", sources).ensure_release().value();

  struct Started {
    DriverRuntime runtime;
    std::uint16_t port = 0;
  };
  Started start(const char* mode) {
    testing::ScopedEnv env("FAKE_WEBDRIVER", mode);
    auto port = reserve_loopback_port().value();
    const auto number = port.port;
    auto process = spawn_driver(install, std::move(port), sources.pins);
    EXPECT_TRUE(process) << process.error().text();
    return {DriverRuntime(std::move(*process)), number};
  }
};

TEST_F(FakeDriver, TheDriverOwnsItsPortOnLoopbackOnly) {
  auto started = start("");
  const auto identity = wait_for_driver_endpoint(*started.runtime.process(), started.port);
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->port, started.port);
  EXPECT_EQ(identity->pid, driver_pid(*started.runtime.process()));
  EXPECT_TRUE(identity->verify());
  // Another instance id (a reused pid) is not this driver.
  auto other = *identity;
  other.process_instance_id = std::string(64, 'a');
  EXPECT_EQ(other.verify().error().text(), kEndpointUnproven);

  const pid_t pid = identity->pid;
  started.runtime.shutdown();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(identity->verify().error().text(), kEndpointUnproven);
  started.runtime.shutdown();  // a second shutdown does nothing
}

TEST_F(FakeDriver, ListenersThatProveNothing) {
  for (const char* mode : {"ipv6-only", "wildcard6"}) {
    auto started = start(mode);
    const auto pid = *driver_pid(*started.runtime.process());
    // Wait until the fake listens, then see that no proof holds.
    std::optional<std::string> id;
    for (int i = 0; i < 200 && !id; ++i) id = platform::current_process_instance_id(pid);
    ASSERT_TRUE(id);
    bool listening = false;
    for (int i = 0; i < 400 && !listening; ++i) {
      listening = fs::exists("/proc/" + std::to_string(pid)) &&
                  platform::exact_loopback_listener_owner_state(started.port).kind !=
                      platform::LoopbackListenerOwnerKind::no_listener;
      if (!listening) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(listening) << mode;
    EXPECT_EQ((DriverEndpointIdentity{*id, pid, started.port}.verify().error().text()), kEndpointUnproven) << mode;
  }
}

TEST_F(FakeDriver, ADriverThatExitsFailsAtTheNextProbe) {
  auto started = start("exit");
  const auto began = std::chrono::steady_clock::now();
  auto identity = wait_for_driver_endpoint(*started.runtime.process(), started.port);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text(), kEndpointUnproven);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(driver_pid(*started.runtime.process()));
}

TEST_F(FakeDriver, APortHeldByAnotherProcessNeverVerifies) {
  auto port = reserve_loopback_port().value();
  const auto number = port.port;
  // Another program takes the port the moment the listener is closed; our driver cannot bind it.
  port.listener.reset();
  testing::ReportingChild squatter({testing::helper_path("fake_process").string()},
                                   {"FAKE_LISTEN=127.0.0.1:" + std::to_string(number)});
  ReservedPort taken{{}, number};
  testing::ScopedEnv env("FAKE_WEBDRIVER", "");
  DriverRuntime runtime(spawn_driver(install, std::move(taken), sources.pins).value());
  const auto pid = *driver_pid(*runtime.process());
  const auto id = platform::current_process_instance_id(pid);
  ASSERT_TRUE(id);
  EXPECT_EQ((DriverEndpointIdentity{*id, pid, number}.verify().error().text()), kEndpointUnproven);
  // The driver could not listen and exited.
  EXPECT_EQ(wait_for_driver_endpoint(*runtime.process(), number).error().text(), kEndpointUnproven);
}

TEST_F(FakeDriver, TheDriverDoesNotSeeTheServerLogin) {
  testing::ScopedEnv user("ZEDORIZID_SERVER_LOGIN_USER", "admin");
  testing::ScopedEnv password("ZEDORIZID_SERVER_LOGIN_PASSWORD", "secret");
  testing::ScopedEnv kept("FAKE_KEPT", "yes");
  auto started = start("");
  const auto pid = *driver_pid(*started.runtime.process());
  const std::string environment = testing::read_file("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_EQ(environment.find("ZEDORIZID_SERVER_LOGIN"), std::string::npos);
  EXPECT_EQ(environment.find("secret"), std::string::npos);
  EXPECT_NE(environment.find(std::string("FAKE_KEPT=yes\0", 14)), std::string::npos);
}

}  // namespace
}  // namespace velmora::selenium
