// The Devices page over a real store signed in to the fake account service: this Mac first in
// the sidebar, another Mac's card with its projects by product, this Mac's pairing code in its
// transfer identity, rename from the card, the loading and empty states. With
// VELMORA_SCREENSHOT_DIR set the page is saved there as PNG files ("-dark" added with
// VELMORA_SCREENSHOT_APPEARANCE=dark).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "appearance_bridge.hpp"
#include "remote_control/device_actions.hpp"
#include "devices_page.hpp"
#include "qt_application.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::application;
using testing::DevicesStore;
using testing::SoftwareDeviceProofSource;

void saveScreenshot(QWidget& widget, const std::string& name) {
  const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
  if (!dir) return;
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  const bool dark = appearance && std::string_view(appearance) == "dark";
  const auto file = fs::path(dir) / (name + (dark ? "-dark" : "") + ".png");
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()))) << file;
}

QStringList pageTexts(QWidget& root, const char* name) {
  QStringList out;
  for (auto* label : root.findChildren<QLabel*>(QString::fromLatin1(name))) out << label->text();
  return out;
}

struct DevicesPageFixture {
  DevicesPageFixture() {
    application();
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    if (appearance && std::string_view(appearance) == "dark")
      ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark);
  }
  DevicesStore s;
  std::unique_ptr<DevicesPage> page;
  void show(int width = 1100, int height = 820) {
    page = std::make_unique<DevicesPage>(*s.store);
    page->resize(width, height);
    page->refresh(*s.store);
    page->show();
    QTest::qWait(50);
  }
  void settleDevices(std::size_t count) {
    auto& devices = s.devices();
    devices.refreshAccountDevices();
    ASSERT_TRUE(s.h.runUntil([&] { return !devices.isAccountDevicesBusy() && devices.accountDevices().size() == count; }));
    page->refresh(*s.store);
  }
};

TEST(DevicesPage, ThisMacFirstAndAnotherMacsProjects) {
  DevicesPageFixture f;
  f.s.make();
  ASSERT_TRUE(f.s.signInAndRegister());
  const auto peer = std::make_shared<SoftwareDeviceProofSource>();
  f.s.registerPeer(peer, "Studio");
  f.s.publishPeer(peer, "Studio",
                  {{.id = "ide-0000000000000001", .title = "Claims", .product = "ClaimCenter", .applicationName = "cc",
                    .usedBytes = 7'500'000'000ULL, .active = true, .status = "running",
                    .titleSemantics = AccountDeviceIDEInstance::customOrFallbackTitleSemantics},
                   {.id = "ide-0000000000000002", .title = "Policies", .product = "PolicyCenter",
                    .applicationName = "pc", .status = "stopped",
                    .titleSemantics = AccountDeviceIDEInstance::customOrFallbackTitleSemantics}});
  f.show();
  f.settleDevices(2);
  QWidget& page = *f.page;
  auto rows = page.findChildren<QPushButton*>(QRegularExpression("^devices-sidebar-device-"));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->objectName().toStdString(), "devices-sidebar-device-" + f.s.signer->deviceID());
  EXPECT_TRUE(rows[0]->isChecked());
  EXPECT_EQ(pageTexts(page, "devices-this-mac-badge"), QStringList{"This Mac"});

  // This Mac's pairing code is in its expanded transfer identity.
  page.findChild<QPushButton*>("devices-transfer-identity-toggle")->click();
  QTest::qWait(20);
  EXPECT_EQ(pageTexts(page, "devices-pairing-code"), QStringList{QString::fromStdString(f.s.identity().pairingCode())});
  EXPECT_EQ(pageTexts(page, "devices-transfer-identity-status"), QStringList{"● Current device identity"});
  saveScreenshot(page, "devices-this-mac");

  // The other Mac: its projects by product, no pairing code, a trust status asking for one.
  page.findChild<QPushButton*>(QString::fromStdString("devices-sidebar-device-" + peer->deviceID()))->click();
  QTest::qWait(20);
  EXPECT_EQ(pageTexts(page, "devices-card-title"), QStringList{"Studio"});
  auto* projects = page.findChild<DeviceProjectList*>("devices-project-list");
  ASSERT_NE(projects, nullptr);
  EXPECT_EQ(projects->accessibleName(), "ClaimCenter\nClaims, cc, Running\nPolicyCenter\nPolicies, pc, Stopped");
  ASSERT_EQ(projects->sections().size(), 2u);
  EXPECT_EQ(projects->sections()[0].projects[0].sizeLabel(), "7.5 GB");
  EXPECT_TRUE(pageTexts(page, "devices-pairing-code").isEmpty());
  EXPECT_EQ(pageTexts(page, "devices-transfer-identity-status"), QStringList{"● Transfer identity unavailable"});
  page.findChild<QPushButton*>("devices-transfer-identity-toggle")->click();
  QTest::qWait(20);
  saveScreenshot(page, "devices-other-mac");

  // Rename from the card.
  page.findChild<QPushButton*>("devices-rename-button")->click();
  QTest::qWait(20);
  auto* field = page.findChild<QLineEdit*>("devices-rename-field");
  ASSERT_NE(field, nullptr);
  field->setText("Render box");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(f.s.h.runUntil([&] {
    const auto& list = f.s.devices().accountDevices();
    return std::any_of(list.begin(), list.end(), [](const AccountDevice& d) { return d.displayName == "Render box"; });
  }));
  f.page->refresh(*f.s.store);
  QTest::qWait(20);
  EXPECT_EQ(pageTexts(page, "devices-card-title"), QStringList{"Render box"});

  // Assistive technology toggles a row instead of clicking it: that selects the device as well,
  // and a click on the row already selected keeps it selected.
  const auto thisMacRow = [&] {
    return page.findChild<QPushButton*>(QString::fromStdString("devices-sidebar-device-" + f.s.signer->deviceID()));
  };
  auto* toggle = QAccessible::queryAccessibleInterface(thisMacRow())->actionInterface();
  ASSERT_NE(toggle, nullptr);
  ASSERT_TRUE(toggle->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  toggle->doAction(QAccessibleActionInterface::toggleAction());
  QTest::qWait(20);
  EXPECT_EQ(pageTexts(page, "devices-this-mac-badge"), QStringList{"This Mac"});
  thisMacRow()->click();
  QTest::qWait(20);
  EXPECT_TRUE(thisMacRow()->isChecked());
  EXPECT_EQ(pageTexts(page, "devices-this-mac-badge"), QStringList{"This Mac"});

  // A narrow window picks devices from a list instead of the sidebar. The redraw it takes comes
  // after the click of a button held down meanwhile (an assistive technology's press clicks 100 ms
  // after it goes down): the click is not lost with the button.
  page.findChild<QPushButton*>("devices-rename-button")->animateClick();
  f.page->resize(700, 820);
  EXPECT_NE(page.findChild<QPushButton*>("devices-sidebar-device-" + QString::fromStdString(f.s.signer->deviceID())),
            nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.findChild<QLineEdit*>("devices-rename-field") != nullptr; }, 2000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.findChild<QComboBox*>("devices-compact-picker") != nullptr; }, 2000));
  EXPECT_TRUE(page.findChildren<QPushButton*>(QRegularExpression("^devices-sidebar-device-")).isEmpty());
}

TEST(DevicesPage, AnotherMacIsAskedForASnapshotFromItsCard) {
  DevicesPageFixture f;
  f.s.make();
  ASSERT_TRUE(f.s.signInAndRegister());
  const auto peer = std::make_shared<SoftwareDeviceProofSource>();
  const auto silent = std::make_shared<SoftwareDeviceProofSource>();
  f.s.registerPeer(peer, "Studio");
  f.s.registerPeer(silent, "Old Mac");
  f.s.publishPeer(peer, "Studio", {}, {AccountDeviceActionID::refreshSnapshot});
  f.s.publishPeer(silent, "Old Mac", {});
  f.show();
  f.settleDevices(3);
  QWidget& page = *f.page;
  const auto select = [&](const std::string& id) {
    page.findChild<QPushButton*>(QString::fromStdString("devices-sidebar-device-" + id))->click();
    return QTest::qWaitFor([&] { return page.findChild<QWidget*>(QString::fromStdString("devices-detail-" + id)); });
  };
  const auto button = [&] { return page.findChild<QPushButton*>("devices-request-snapshot-button"); };
  // This Mac and a Mac whose snapshot does not offer it show no button.
  EXPECT_EQ(button(), nullptr);
  ASSERT_TRUE(select(silent->deviceID()));
  EXPECT_EQ(button(), nullptr);

  ASSERT_TRUE(select(peer->deviceID()));
  ASSERT_NE(button(), nullptr);
  EXPECT_EQ(button()->accessibleName(), "Request Snapshot");
  EXPECT_TRUE(button()->isEnabled());
  button()->click();
  f.page->refresh(*f.s.store);
  EXPECT_FALSE(button()->isEnabled());  // while the request is in flight
  EXPECT_EQ(pageTexts(page, "devices-action-message"),
            QStringList{QString::fromStdString(DevicesController::snapshotRefreshRequestingMessage)});
  ASSERT_TRUE(f.s.h.runUntil([&] { return f.s.devices().accountDeviceActionTargetIDs().empty(); }));
  f.page->refresh(*f.s.store);
  EXPECT_TRUE(button()->isEnabled());
  EXPECT_EQ(pageTexts(page, "devices-action-message"),
            QStringList{QString::fromStdString(DevicesController::snapshotRefreshQueuedMessage)});
  std::size_t asked = 0;
  for (const auto& r : f.s.service.requests())
    if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/actions")) {
      ++asked;
      EXPECT_EQ(r["body"], "{\"action_type\":\"device.refresh_snapshot\"}");
      EXPECT_NE(r["path"].get<std::string>().find(peer->deviceID()), std::string::npos);
    }
  EXPECT_EQ(asked, 1u);
  QTest::qWait(50);  // the rebuilt card's layout settles before the picture
  saveScreenshot(page, "devices-snapshot-request");
}

TEST(DevicesPage, LoadingAndEmptyStates) {
  DevicesPageFixture f;
  f.s.make();
  f.show(900, 500);
  // Not signed in yet: nothing is listed and nothing loads.
  EXPECT_NE(f.page->findChild<QWidget*>("devices-empty-state"), nullptr);
  saveScreenshot(*f.page, "devices-empty");
  f.s.store->startApplicationServicesIfNeeded();
  ASSERT_TRUE(f.s.h.runUntil(
      [&] { return f.s.devices().accountDeviceConnectionState() == AccountDeviceConnectionState::securing; }));
  f.page->refresh(*f.s.store);
  auto* loading = f.page->findChild<QWidget*>("devices-loading-state");
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(pageTexts(*loading, "devices-state-message"),
            QStringList{"Device synchronization continues automatically in the background."});
}

}  // namespace
}  // namespace velmora::mac
