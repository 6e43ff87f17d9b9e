// Opening at login: the controller over the real autostart entry of an installed bundle in a
// temporary config folder, the build-folder bundle that never gets a service, and a scripted
// service for the system answers a desktop cannot give (approval, failing calls).

#include "shell/launch_at_login_controller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "digest/sha256.hpp"
#include "support/mac_test_support.hpp"
#include "support/scripted_login_items.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using S = LoginItemServiceStatus;
using V = UserDefaults::Value;

struct Bundle {
  testing::TempDir dir;
  fs::path contents = dir.path() / "Velmora.app/Contents";
  fs::path executable = contents / "MacOS/VelmoraMac";
  explicit Bundle(bool installed) {
    testing::writeFile(executable, "main executable bytes");
    testing::writeFile(contents / "Info.json",
                       R"({"CFBundlePackageType": "APPL", "CFBundleIdentifier": "com.dunmere.velmora"})");
    if (!installed) return;
    const auto manifest = contents / "CodeSignature/manifest.json";
    testing::writeFile(manifest, R"({"executables": {"MacOS/VelmoraMac": ")" +
                                     digest::sha256_hex(testing::readFile(executable)) + R"("}})");
    ::chmod(manifest.c_str(), 0644);
    EXPECT_EQ(::chown(manifest.c_str(), 0, 0), 0);
  }
};

TEST(LaunchAtLogin, InstalledBundleRegistersAtFirstLaunchAndFollowsTheDesktop) {
  Bundle bundle(true);
  testing::TempDir config;
  UserDefaults defaults(config.path() / "defaults.json");
  auto service = SystemLoginItemService::current(AppBundle::forExecutable(bundle.executable),
                                                 {{"XDG_CONFIG_HOME", config.path().string()}, {"HOME", "/nowhere"}});
  ASSERT_TRUE(service);
  const auto entry = config.path() / "autostart/com.dunmere.velmora.desktop";
  ASSERT_EQ(service->entryPath(), entry.string());

  LaunchAtLoginController controller(defaults, std::move(service));
  EXPECT_TRUE(controller.isEnabled());
  controller.launch();
  EXPECT_EQ(controller.serviceStatus(), S::enabled);
  EXPECT_EQ(defaults.object("launchAtLoginConfigured"), V(true));
  EXPECT_EQ(defaults.object("launchAtLogin"), V(true));
  EXPECT_EQ(controller.statusMessage(), std::nullopt);
  const auto text = testing::readFile(entry);
  EXPECT_NE(text.find("Exec=" + SystemLoginItemService::execValue(bundle.executable.string()) + "\n"),
            std::string::npos);

  // The switch off removes the entry.
  controller.setEnabled(false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(controller.isEnabled());
  EXPECT_EQ(controller.statusMessage(), std::nullopt);
  controller.setEnabled(true);
  EXPECT_TRUE(fs::exists(entry));

  // The desktop's settings hide the entry: the next refresh turns the switch off and stores it.
  testing::writeFile(entry, text + "Hidden=true\n");
  controller.refresh();
  EXPECT_FALSE(controller.isEnabled());
  EXPECT_EQ(defaults.object("launchAtLogin"), V(false));
  // An entry for another program is not this app's.
  testing::writeFile(entry, "[Desktop Entry]\nExec=/usr/bin/other\n");
  controller.refresh();
  EXPECT_EQ(controller.serviceStatus(), S::notFound);

  // A later start reads the system, not the first-launch default.
  fs::remove(entry);
  LaunchAtLoginController later(defaults, SystemLoginItemService::current(AppBundle::forExecutable(bundle.executable),
                                                                          {{"HOME", config.path().string()}}));
  later.launch();
  EXPECT_FALSE(later.isEnabled());
  EXPECT_FALSE(fs::exists(config.path() / ".config/autostart/com.dunmere.velmora.desktop"));
}

TEST(LaunchAtLogin, BuildFolderBundleNeverRegisters) {
  Bundle bundle(false);
  testing::TempDir config;
  UserDefaults defaults(config.path() / "defaults.json");
  EXPECT_FALSE(SystemLoginItemService::current(AppBundle::forExecutable(bundle.executable),
                                               {{"XDG_CONFIG_HOME", config.path().string()}}));
  defaults.set("launchAtLogin", false);
  LaunchAtLoginController controller(defaults, nullptr);
  EXPECT_FALSE(controller.isEnabled());  // the stored wish
  controller.launch();
  controller.refresh();
  EXPECT_EQ(controller.serviceStatus(), S::notFound);
  EXPECT_EQ(controller.statusMessage(), "Open at Login is unavailable in this run.");
  EXPECT_FALSE(defaults.object("launchAtLoginConfigured"));
  EXPECT_FALSE(fs::exists(config.path() / "autostart"));
}

TEST(LaunchAtLogin, ExecValueQuotesThePath) {
  EXPECT_EQ(SystemLoginItemService::execValue("/opt/Velmora App/VelmoraMac"), R"("/opt/Velmora App/VelmoraMac")");
  EXPECT_EQ(SystemLoginItemService::execValue(R"(/a"b`c$d\e%f)"), R"("/a\\"b\\`c\\$d\\\\e%%f")");
}

using testing::ScriptedLoginItems;

TEST(LaunchAtLogin, SystemAnswersAndFailures) {
  testing::TempDir dir;
  {
    UserDefaults defaults(dir.path() / "approval.json");
    auto items = std::make_unique<ScriptedLoginItems>(S::notRegistered);
    items->afterCall = S::requiresApproval;
    LaunchAtLoginController controller(defaults, std::move(items));
    controller.launch();
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_TRUE(controller.requiresApproval());
    EXPECT_EQ(controller.statusMessage(), "macOS needs your approval before the app can open at login.");
  }
  {
    // The call fails, yet the system reports the app registered: configured, the error shows until
    // a refresh finds the wished state.
    UserDefaults defaults(dir.path() / "failing.json");
    auto items = std::make_unique<ScriptedLoginItems>(S::notRegistered);
    items->fails = true;
    auto& script = *items;
    LaunchAtLoginController controller(defaults, std::move(items));
    controller.launch();
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_TRUE(controller.isConfigured());
    EXPECT_EQ(controller.statusMessage(), LaunchAtLoginController::registerFailedText);
    controller.refresh();
    EXPECT_EQ(controller.errorMessage(), std::nullopt);

    // Removing fails and the app stays registered: the switch shows on with the removal error,
    // which a refresh keeps while the system still disagrees with the wish.
    script.afterCall = S::enabled;
    controller.setEnabled(false);
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_EQ(controller.statusMessage(), LaunchAtLoginController::unregisterFailedText);
    controller.refresh();
    EXPECT_EQ(controller.statusMessage(), LaunchAtLoginController::unregisterFailedText);
  }
  {
    // From the switch: the wish counts as settled before the system is asked, and a failure the
    // system contradicts (the item is gone all the same) shows until the next refresh.
    UserDefaults defaults(dir.path() / "switch.json");
    auto items = std::make_unique<ScriptedLoginItems>(S::enabled);
    items->fails = true;
    items->afterCall = S::notRegistered;
    LaunchAtLoginController controller(defaults, std::move(items));
    controller.setEnabled(false);
    EXPECT_EQ(defaults.object("launchAtLoginConfigured"), V(true));
    EXPECT_EQ(defaults.object("launchAtLogin"), V(false));
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(controller.statusMessage(), LaunchAtLoginController::unregisterFailedText);
    controller.refresh();
    EXPECT_EQ(controller.statusMessage(), std::nullopt);
  }
  {
    // Not configured, the first apply fails with nothing registered: the switch turns off.
    UserDefaults defaults(dir.path() / "refused.json");
    auto items = std::make_unique<ScriptedLoginItems>(S::notRegistered);
    items->fails = true;
    items->afterCall = S::notRegistered;
    LaunchAtLoginController controller(defaults, std::move(items));
    controller.launch();
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_FALSE(controller.isConfigured());
    EXPECT_EQ(controller.statusMessage(), LaunchAtLoginController::registerFailedText);
    EXPECT_EQ(defaults.object("launchAtLogin"), V(false));
  }
}

}  // namespace
}  // namespace velmora::mac
