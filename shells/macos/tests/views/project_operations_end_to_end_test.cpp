// The project operations end to end: the sealed app's window under Xvfb, over its store and the
// bundle's own engine, on a fixture home whose Projects folder holds one project. The Projects
// page's Clone copies it (its progress shown on the row), and the new row carries the source's
// settings; a ZIP of another project dropped on the window is imported and becomes a row; the
// clone's Remove Project, confirmed, deletes its folder and its row. The run is this binary as the
// sealed app in pid and mount namespaces of its own with an empty tmpfs over the account's home
// (the clone rebinds what it copies there), on a virtual screen of the parent's. With
// VELMORA_SCREENSHOT_DIR set, the window with the drop target showing is saved there as
// import-drop.png (import-drop-dark.png in the dark appearance).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QWindow>
#include <filesystem>

#include "appearance_bridge.hpp"
#include "projects_object_names.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "shell.hpp"
#include "shell/app_delegate.hpp"
#include "shell/build_mode.hpp"
#include "store_bridge.hpp"
#include "support/engine_fixtures.hpp"
#include "views/sealed_app_window.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace N = ProjectsObjectNames;
constexpr const char* kOperationsSignedRun = "VELMORA_PROJECT_OPERATIONS_SIGNED_RUN";

TEST(ProjectOperationsInTheSignedApp, CloneImportADroppedZipAndDeleteTheCloneUnderXvfb) {
  testing::VirtualScreen screen("2560x1800");
  ASSERT_FALSE(screen.display().empty());
  testing::TempDir dir;
  auto launcher = testing::privateNamespacesLauncher();
  launcher.insert(launcher.end(), {"/usr/bin/env", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + screen.display()});
  const auto ran = testing::runAsTheSignedApp(dir.path(), "ProjectOperationsWithTheEngine.DISABLED_*",
                                              kOperationsSignedRun, 240, launcher);
  EXPECT_TRUE(ran.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

// A window-level drag of `files` at `position`, as the system delivers one.
bool dragOnto(QWindow& window, const QPoint& position, QMimeData& files) {
  QDragEnterEvent enter(position, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &enter);
  return enter.isAccepted();
}

bool dropOnto(QWindow& window, const QPoint& position, QMimeData& files) {
  QDropEvent drop(QPointF(position), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
  return drop.isAccepted();
}

// On the window's shown tree: no widget up to the window hidden on purpose. A page rebuilt by this
// refresh is shown on the event loop's next turn, so `isVisible` is still false for it here.
bool shownIn(const QWidget* widget, const QWidget& window) {
  for (; widget && widget != &window; widget = widget->parentWidget())
    if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
  return widget == &window && window.isVisible();
}

void saveImportDropScreenshot(QWidget& window) {
  const char* shots = std::getenv("VELMORA_SCREENSHOT_DIR");
  if (!shots) return;
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  const bool dark = appearance && std::string_view(appearance) == "dark";
  const auto file = fs::path(shots) / (dark ? "import-drop-dark.png" : "import-drop.png");
  EXPECT_TRUE(window.grab().save(QString::fromStdString(file.string()))) << file;
}

TEST(ProjectOperationsWithTheEngine, DISABLED_CloneImportADroppedZipAndDeleteTheClone) {
  if (!std::getenv(kOperationsSignedRun)) GTEST_SKIP() << "started by ProjectOperationsInTheSignedApp only";
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  testing::ScopedEnv homeVariable{"HOME", home.string()};
  const fs::path alpha = testing::makeProject(home / "Projects/alpha", "-Dgw.port=21080");
  const fs::path clone = home / "Projects/alpha_1";
  // The archive a user downloaded: another project, packed with its folder, which is gone since
  // (discovery would show it).
  const fs::path archive = home / "Downloads/Claims.zip";
  testing::makeProject(home / "Archives/claims", "-Dgw.port=22080");
  fs::create_directories(archive.parent_path());
  ASSERT_TRUE(testing::zipFolder(home / "Archives/claims", archive));
  fs::remove_all(home / "Archives");
  const fs::path imported = home / "Downloads/Claims/claims";

  QtMainActor actor{&testing::application()};
  const auto host = testing::sealedAppStoreHost(actor, home);
  testing::SealedAppWindow app(actor, host);
  const auto& store = app.store;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));
  QWidget& window = app.window();

  const auto status = [&] { return store->statusText() + " / " + store->output(); };
  const auto entryAt = [&](const fs::path& root) -> std::optional<IdeDiscoveryEntry> {
    for (const auto& entry : store->discovery().projectsIDEs())
      if (entry.projectRoot() == root.string()) return entry;
    return std::nullopt;
  };
  const auto button = [&](const char* prefix, const std::string& id) {
    return window.findChild<QAbstractButton*>(N::forEntry(prefix, id));
  };
  const auto dialog = [](const char* name) -> QWidget* {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == name && widget->isVisible()) return widget;
    return nullptr;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return entryAt(alpha).has_value(); }, 60000))
      << store->processScanError().value_or("") << " / " << status();
  const auto source = *entryAt(alpha);

  // The source row's settings, each away from what a new row would have.
  const bool powerSave = !store->idePreferences().openIDEPowerSaveMode(source);
  store->idePreferences().setPowerSaveModePreference(powerSave, source);
  store->idePreferences().persistIDEPowerSaveModes();
  store->idePreferences().setDetailedMessagesPreference(true, source);
  store->idePreferences().persistIDEDetailedMessages();
  store->idePreferences().setNotificationDeliveryPreference(false, source);
  store->idePreferences().persistIDENotificationDelivery();

  for (auto* tab : window.findChildren<QToolButton*>("top-tab-projects"))
    if (tab->isVisible()) QTest::mouseClick(tab, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return button(N::sidebarProject, source.id()) != nullptr; }, 10000));
  button(N::sidebarProject, source.id())->click();

  // Clone: the row shows the engine's progress until the new row is there.
  std::vector<std::string> progress;
  bool barShown = false;
  app.bridge->onRefresh([&] {
    if (const auto state = store->projectClone().cloneProgress(source);
        state && (progress.empty() || progress.back() != state->message))
      progress.push_back(state->message);
    for (auto* bar : window.findChildren<QWidget*>("projects-clone-progress"))
      barShown = barShown || shownIn(bar, window);
  });
  QAbstractButton* cloneButton = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (cloneButton = button(N::clone, source.id())) && cloneButton->isEnabled(); }, 30000))
      << status();
  cloneButton->click();
  // A nearly full volume asks first.
  if (QTest::qWaitFor([&] { return dialog("confirmation-dialog") != nullptr; }, 500) &&
      store->projectClone().projectCloneToConfirm())
    dialog("confirmation-dialog")->findChild<QAbstractButton*>("confirmation-destructive")->click();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return entryAt(clone) && store->projectClone().cloningProjectKeys().empty(); }, 120000))
      << status();
  EXPECT_TRUE(store->statusText().starts_with("Project clone completed in ")) << status();
  EXPECT_FALSE(store->serverActionSafetyAlert()) << store->serverActionSafetyAlert()->message;
  EXPECT_TRUE(barShown);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "Preparing clone") << ::testing::PrintToString(progress);
  EXPECT_TRUE(fs::exists(clone / "modules/configuration/product.properties"));
  const auto copy = *entryAt(clone);
  EXPECT_EQ(store->idePreferences().openIDEPowerSaveMode(copy), powerSave);
  EXPECT_EQ(store->idePreferences().detailedMessagesOverride(copy), true);
  EXPECT_EQ(store->idePreferences().notificationDeliveryOverride(copy), false);

  // Import: the ZIP dragged onto the window shows the drop target; dropped, it becomes a row.
  EXPECT_EQ(store->discovery().projectsIDEs().size(), 2u);
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(archive.string()))});
  QWindow& handle = *window.windowHandle();
  const QPoint middle(window.width() / 2, window.height() / 2);
  ASSERT_TRUE(dragOnto(handle, middle, files));
  auto* overlay = window.findChild<QWidget*>("project-import-drop-overlay");
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->isVisible());
  QTest::qWait(100);
  saveImportDropScreenshot(window);
  EXPECT_TRUE(dropOnto(handle, middle, files));
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_TRUE(store->projectImport().isImportingProject());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return entryAt(imported) && !store->projectImport().isImportingProject(); }, 120000))
      << status();
  EXPECT_EQ(store->statusText(), "Project extracted and added") << status();
  EXPECT_TRUE(fs::exists(imported / "modules/configuration/product.properties"));
  EXPECT_TRUE(fs::exists(archive));

  // Delete the clone: its Remove Project asks; confirmed, its folder and its row go.
  button(N::sidebarProject, copy.id())->click();
  QAbstractButton* remove = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return (remove = button(N::removeProject, copy.id())) && remove->isEnabled() &&
               !store->foreground().isRunning();
      },
      30000))
      << status();
  remove->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog("confirmation-dialog") != nullptr; }, 5000));
  auto* confirmation = static_cast<QMessageBox*>(dialog("confirmation-dialog"));
  EXPECT_EQ(confirmation->text(), "Delete project folder?");
  EXPECT_EQ(confirmation->informativeText().toStdString(), clone.string());
  confirmation->findChild<QAbstractButton*>("confirmation-destructive")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fs::exists(clone) && !entryAt(clone) && !store->foreground().isRunning(); },
                              120000))
      << status();
  EXPECT_EQ(store->statusText(), "Project deleted") << status();
  EXPECT_TRUE(entryAt(alpha) && entryAt(imported));
  EXPECT_TRUE(fs::exists(alpha / "modules/configuration/product.properties"));

  app.quit();
}

}  // namespace
}  // namespace velmora::mac
