// The clone's pairing-code dialog as the user meets it: the field for the peer's code, what is
// typed reaching the store, Cancel reaching it as no code, and the blocking alert. With
// VELMORA_SCREENSHOT_DIR set the dialog is saved there as a PNG file.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "devices_clone_pairing_prompt.hpp"
#include "qt_application.hpp"

namespace velmora::mac {
namespace {

AccountClonePeerTrustPrompt prompt() {
  return {AccountClonePeerTrustPrompt::Style::warning, "Enter Peer Pairing Code",
          "On the peer device, open Devices > Transfer Identity and read its pairing code. Enter that code below "
          "before you prepare this remote clone.\n\nDevice ID:\n3f2504e0-4f89-41d3-9a0c-0305e82c3301\n",
          "Verify and Trust"};
}

QPushButton* button(QMessageBox& box, const QString& label) {
  for (auto* b : box.buttons())
    if (b->text().remove('&') == label) return qobject_cast<QPushButton*>(b);
  return nullptr;
}

TEST(DevicesClonePairingPrompt, TypedCodeReachesTheStoreAndCancelGivesNone) {
  testing::application();
  QtAccountClonePairingPrompt dialog;
  QString placeholder;
  bool focused = false;
  dialog.onShown = [&](QMessageBox& box) {
    auto* field = box.findChild<QLineEdit*>("account-clone-peer-pairing-code");
    ASSERT_NE(field, nullptr);
    placeholder = field->placeholderText();
    focused = field->hasFocus() || box.focusWidget() == field;
    QTest::keyClicks(field, "abcd efgh jkmn pqrs");
    if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR"))
      box.grab().save(QString::fromStdString((std::filesystem::path(dir) / "devices-clone-pairing.png").string()));
    button(box, "Verify and Trust")->click();
  };
  EXPECT_EQ(dialog.askForPeerPairingCode(prompt()), "abcd efgh jkmn pqrs");
  EXPECT_EQ(placeholder, "XXXX-XXXX-XXXX-XXXX");
  EXPECT_TRUE(focused);

  dialog.onShown = [&](QMessageBox& box) {
    QTest::keyClicks(box.findChild<QLineEdit*>("account-clone-peer-pairing-code"), "ABCD");
    box.button(QMessageBox::Cancel)->click();
  };
  EXPECT_EQ(dialog.askForPeerPairingCode(prompt()), std::nullopt);

  QString title;
  dialog.onShown = [&](QMessageBox& box) {
    title = box.text();
    box.button(QMessageBox::Ok)->click();
  };
  dialog.presentAccountCloneTrustFailure("Pairing code did not match the peer device.");
  EXPECT_EQ(title, "Remote Clone Blocked");
}

}  // namespace
}  // namespace velmora::mac
