// The Instances page's Build control on a store over the fake engine, offscreen: Build enabled on
// an idle project, Cancel Build (enabled, with its busy bar) while the Build runs, disabled once the
// Stop is taken, Build again after the engine reported the stop; disabled while a Clean runs. With
// VELMORA_SCREENSHOT_DIR set the running row is saved as instances-build-running.png (or its -dark
// twin in the dark appearance), with the focus on the control.

#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "appearance_bridge.hpp"
#include "pages.hpp"
#include "preferences/appearance_preferences.hpp"
#include "qt_application.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;

const std::string kRoot = "/w/policy-main";
const std::string kSub = "run-project-build-task";

std::string event(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

class InstancesBuild : public ::testing::Test {
 protected:
  InstancesBuild() { testing::application(); }
  void SetUp() override {
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : ""))
      ApplicationAppearanceBridge::apply(*mode);
    testing::DiscoveryEntryJSON project;
    project.id = "policy-main";
    project.root = kRoot;
    project.displayName = "PolicyCenter main";
    ASSERT_TRUE(h.makePollingProject(kRoot, testing::discoveryEntryJSON(project)));
    page.reset(makeWorkspacePage(AppStore::Selection::projects, *h.store, nullptr));
    page->resize(720, 200);
  }
  void TearDown() override {
    page.reset();
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
    QCoreApplication::processEvents();
  }
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      page->refresh(*h.store);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      h.actor.runUntil([] { return false; }, 5ms);
      QCoreApplication::processEvents();
    }
  }
  QPushButton* control() const { return page->findChild<QPushButton*>("projects-header-build-policy-main"); }
  bool says(const char* title, bool enabled) const {
    auto* button = control();
    return button && button->accessibleName() == title && button->isEnabled() == enabled;
  }

  StoreHarness h;
  std::unique_ptr<WorkspacePage> page;
};

TEST_F(InstancesBuild, TheRowOffersBuildThenCancelBuildAndBackAfterTheStop) {
  ASSERT_TRUE(pump([&] { return says("Build", true); }));
  EXPECT_FALSE(page->findChild<QProgressBar*>("projects-header-build-progress"));
  h.script(kSub, {event("started"), "await-cancel", "sleep:100", event("stopped"), "exit:1"});
  control()->click();
  // Cancel Build from the registration on; the engine reports the Build's start.
  ASSERT_TRUE(pump([&] { return says("Cancel Build", true); }));
  ASSERT_TRUE(pump([&] {
    const auto& tasks = h.store->ideProjectBuildTasks();
    return !tasks.empty() && tasks.begin()->second.hasObservedStarted;
  }));
  EXPECT_TRUE(page->findChild<QProgressBar*>("projects-header-build-progress"));
  EXPECT_TRUE(control()->text().endsWith("Cancel Build"));

  if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    const bool dark = appearance && std::string_view(appearance) == "dark";
    page->show();
    page->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(page.get()));
    control()->setFocus(Qt::TabFocusReason);
    QTest::qWait(50);
    EXPECT_TRUE(control()->hasFocus());
    const auto file = QString(dir) + (dark ? "/instances-build-running-dark.png" : "/instances-build-running.png");
    EXPECT_TRUE(page->grab().save(file)) << file.toStdString();
  }

  control()->click();
  EXPECT_EQ(h.store->statusText(), "Cancelling Build Project");
  ASSERT_TRUE(pump([&] { return says("Cancel Build", false); }));
  ASSERT_TRUE(pump([&] { return says("Build", true); }));
  EXPECT_EQ(h.store->statusText(), "Build cancelled");
  EXPECT_EQ(h.calls(kSub), 1);
}

TEST_F(InstancesBuild, BuildIsDisabledWhileACleanRuns) {
  h.script(kSub, {"sleep:400", "exit:0"});
  h.store->runIDEProjectBuildTask(IDEProjectBuildTask::clean, h.store->ideDiscoveryEntries().front(), false);
  ASSERT_TRUE(pump([&] { return says("Build", false); }));
  ASSERT_TRUE(pump([&] { return says("Build", true); }));
}

}  // namespace
}  // namespace velmora::mac
