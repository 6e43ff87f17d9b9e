// The Overview card's IDE controls over a store on the fake engine: Open IDE enabled for a live
// row, "Opening IntelliJ IDEA" while the open and its window watch run, Close IDE while Studio
// runs, and Open IDE again once it closed. With VELMORA_SCREENSHOT_DIR set, the opening and the
// open card (its Close IDE focused) are saved as overview-ide-opening.png and overview-ide-open.png
// (-dark.png in the dark appearance).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "appearance_bridge.hpp"
#include "content_view.hpp"
#include "overview_object_names.hpp"
#include "qt_application.hpp"
#include "store_bridge.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace N = OverviewObjectNames;
constexpr const char* kIDE = "/opt/ide";

class OverviewIDEControls : public ::testing::Test {
 protected:
  OverviewIDEControls() { testing::application(); }
  void SetUp() override {
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    dark = appearance && std::string_view(appearance) == "dark";
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : ""))
      ApplicationAppearanceBridge::apply(*mode);
  }
  void TearDown() override {
    view.reset();
    bridge.reset();
    h.release();
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
  }
  QAbstractButton* button(const char* prefix) {
    view->refresh();
    const auto found = view->findChildren<QAbstractButton*>(N::forEntry(prefix, "p"));
    return found.size() == 1 ? found[0] : nullptr;
  }
  void save(const char* name, QAbstractButton* focused) {
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    if (!dir) return;
    view->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    if (focused) focused->setFocus(Qt::TabFocusReason);
    QTest::qWait(50);
    const auto file = QString(dir) + "/" + name + (dark ? "-dark.png" : ".png");
    EXPECT_TRUE(view->grab().save(file)) << file.toStdString();
  }

  testing::StoreHarness h;
  std::unique_ptr<StoreBridge> bridge;
  std::unique_ptr<ContentView> view;
  bool dark = false;
};

TEST_F(OverviewIDEControls, OpenShowsOpeningThenCloseWhileStudioRuns) {
  testing::DiscoveryEntryJSON project;
  project.id = "p";
  project.root = "/w/p";
  project.displayName = "PolicyCenter main";
  project.ideAppPath = kIDE;
  h.answer("scan-processes", testing::studioScanSnapshotJSON(std::nullopt, "/w/p", kIDE));
  h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON(project)}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  bridge = std::make_unique<StoreBridge>(h.store);
  view = std::make_unique<ContentView>(*bridge);
  view->resize(282, 600);
  view->show();
  store.startProcessPolling("/w/p", "Server");
  ASSERT_TRUE(h.runUntilAdvancing([&] {
    auto* open = button(N::openIDE);
    return open && open->isEnabled() && open->accessibleName() == "Open in IntelliJ IDEA";
  }, std::chrono::seconds(1)));
  EXPECT_FALSE(button(N::closeIDE));

  // The open runs; the row shows it opening until the scans show one Studio twice.
  h.script("open-ide", {"sleep:600", "out:{\"schema_version\":\"open_ide.v1\",\"dry_run\":false,\"launched\":true,"
                                     "\"project_root\":\"/w/p\",\"ide_app_path\":\"/opt/ide\",\"launch_kind\":"
                                     "\"launch_new_ide\"}"});
  QTest::mouseClick(button(N::openIDE), Qt::LeftButton);
  auto* opening = button(N::openIDE);
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->accessibleName(), "Opening IntelliJ IDEA");
  EXPECT_FALSE(opening->isEnabled());
  save("overview-ide-opening", nullptr);
  h.answer("scan-processes", testing::studioScanSnapshotJSON(42, "/w/p", kIDE));
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.ideSessions().openingIDEKeys().empty() && button(N::closeIDE); },
                                  std::chrono::milliseconds(300), 60));
  auto* close = button(N::closeIDE);
  EXPECT_TRUE(close->isEnabled());
  EXPECT_TRUE(close->accessibleName().startsWith("Close IntelliJ IDEA for ")) << close->accessibleName().toStdString();
  EXPECT_EQ(button(N::openIDE)->accessibleName(), "Focus IntelliJ IDEA");
  save("overview-ide-open", close);

  // Close IDE: one stop-ide, and the card offers Open IDE again once Studio is gone.
  h.script("dispatch", {"sleep:200", "exit:0"});
  QTest::mouseClick(button(N::closeIDE), Qt::LeftButton);
  EXPECT_TRUE(store.ideSessions().closingIDEKeys().contains("/w/p"));
  h.answer("scan-processes", testing::studioScanSnapshotJSON(std::nullopt, "/w/p", kIDE));
  ASSERT_TRUE(h.runUntilAdvancing([&] { return store.ideSessions().closingIDEKeys().empty() && !button(N::closeIDE); },
                                  std::chrono::milliseconds(300), 60));
  EXPECT_EQ(h.calls("dispatch"), 1);
  EXPECT_EQ(button(N::openIDE)->accessibleName(), "Open in IntelliJ IDEA");
}

}  // namespace
}  // namespace velmora::mac
