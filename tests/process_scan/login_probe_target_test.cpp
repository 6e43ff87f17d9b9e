/*
 * Checks two functions: one picks a server's start page path from an optional key and an optional
 * product name, the other reads a project's .idea/workspace.xml and gives the loopback address to
 * probe for a named run configuration.
 */
#include "process_scan/login_probe_target.hpp"

#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;

TEST(LoginProbeTarget, StartPagePath) {
  struct Case {
    std::optional<std::string_view> key;
    std::optional<std::string> product;
    std::optional<std::string> page;
  };
  // The key's middle part wins over the product, whatever its case and surrounding spaces. An
  // unknown part such as xx falls back to the product, where "Billing Policy" counts as billing.
  const std::vector<Case> cases = {
      {"gw.cc.env", "PolicyCenter", "cc/ClaimCenter.do"},
      {" gw.AB.env ", std::nullopt, "ab/ContactManager.do"},
      {"gw.xx.env", "PolicyCenter", "pc/PolicyCenter.do"},
      {std::nullopt, "Billing Policy", "bc/BillingCenter.do"},
      {std::nullopt, "AddressBook", "ab/ContactManager.do"},
      {std::nullopt, "Other", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_start_page_path(c.key, c.product), c.page) << c.key.value_or("-") << c.product.value_or("-");
  }
}

TEST(LoginProbeTarget, FirstExactlyNamedServerApplication) {
  testing::TempDir dir;
  fs::create_directories(dir / ".idea");
  // The first Server entry has no main class and is passed over, so the answer is port 8080 from
  // the second, neither 1 nor 8180.
  testing::write_file(
      dir / ".idea/workspace.xml",
      R"(<project><component name="RunManager">)"
      R"(<configuration name="Server" type="Application"><option name="VM_PARAMETERS" value="-Dgw.port=1"/></configuration>)"
      R"(<configuration name="Server" type="Application"><option name="MAIN_CLASS_NAME" value="M"/>)"
      R"(<option name="VM_PARAMETERS" value="-Dgw.port=8080"/></configuration>)"
      R"(<configuration name="Server" type="Application"><option name="MAIN_CLASS_NAME" value="M"/>)"
      R"(<option name="VM_PARAMETERS" value="-Dgw.port=8180"/></configuration>)"
      R"(</component></project>)");
  auto target = configured_server_login_probe_target(dir.path(), "Server");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (ConfiguredServerLoginProbeTarget{"http://127.0.0.1:8080/", "Server", 8080}));
  // Names are compared with case, and a directory without a workspace file gives no target.
  EXPECT_FALSE(configured_server_login_probe_target(dir.path(), "server"));
  EXPECT_FALSE(configured_server_login_probe_target(dir / "missing", "Server"));
}

}  // namespace
}  // namespace velmora::process_scan
