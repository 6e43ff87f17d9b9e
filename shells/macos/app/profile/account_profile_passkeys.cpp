// The Passkeys card: the current password its changes need, the add button, and the list, most
// recently used first, each with its removal.

#include "profile/account_profile_settings_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "overview_controls.hpp"
#include "pages.hpp"
#include "password_visibility_field.hpp"
#include "profile/profile_components.hpp"
#include "text/text.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

}  // namespace

// Keeps the typed password in passkeyCurrentPassword_ rather than in the widget, so the add
// button, the field and the removal dialog all work from one value. buildPasskeysSection() creates
// the widgets and must run before refreshPasskeys(), which uses them without checks. Typing goes
// through textChanged into the member and then into a refresh, which decides whether adding is
// allowed. Adding, or confirming a removal, moves the password out, empties the member and the
// field, and only then calls the store, so each change needs the password typed again.
QWidget* AccountProfileSettingsView::buildPasskeysSection() {
  passkeysSection_ = new ProfileSettingsSection("Passkeys", std::nullopt, P::secondaryLabel(palette()),
                                                "key.fill");
  passkeysSection_->setObjectName("profile-passkeys");
  addPasskey_ = makeProfileButton("Add Passkey", "plus", ProfileButtonLook::glass, "settings-add-passkey");
  passkeysSection_->setHeaderAccessory(addPasskey_);
  connect(addPasskey_, &QPushButton::clicked, this, [this] {
    std::string password = std::move(passkeyCurrentPassword_);
    passkeyCurrentPassword_.clear();
    // Looks the line edit up each time instead of keeping a pointer, because the factory below
    // makes a new QLineEdit whenever it is called. The password has already been moved to the
    // local, so the textChanged this sets off cannot lose it.
    if (auto* input = passkeyPasswordInput_->findChild<QLineEdit*>()) input->clear();
    refreshPasskeys();
    store_.account().addPasskeyFromSettings(password, "", false);
  });
  passkeyError_ = new QLabel;
  passkeyError_->setObjectName("settings-passkey-error");
  passkeyError_->setWordWrap(true);
  passkeyError_->hide();
  passkeysSection_->content()->addWidget(passkeyError_);
  passkeyPasswordInput_ = new PasswordVisibilityField(
      "settings-passkey-current-password-visibility-toggle", [this](bool reveals) -> QWidget* {
        auto* input = new QLineEdit;
        input->setPlaceholderText("Current password");
        input->setEchoMode(reveals ? QLineEdit::Normal : QLineEdit::Password);
        input->setAccessibleName("Current password for passkey changes");
        input->setObjectName("settings-passkey-current-password");
        // Seeds the new input from the member, so it starts with what was typed before. This comes
        // before the connect on purpose: the handler runs refreshPasskeys(), which needs
        // passkeyPasswordInput_ and passkeyList_, and both are assigned only after this factory is
        // handed over.
        input->setText(qs(passkeyCurrentPassword_));
        connect(input, &QLineEdit::textChanged, this, [this](const QString& text) {
          passkeyCurrentPassword_ = text.toStdString();
          refreshPasskeys();
        });
        return input;
      });
  passkeysSection_->content()->addWidget(passkeyPasswordInput_);
  passkeyList_ = new ProfileRowList;
  passkeysSection_->content()->addWidget(passkeyList_);
  return passkeysSection_;
}

// Runs on each keystroke as well as after store changes, so the cheap state is updated every time
// while the rows are rebuilt only when their key differs.
void AccountProfileSettingsView::refreshPasskeys() {
  const bool busy = store_.accountSession().isPasskeyOperationBusy();
  const auto& error = store_.accountSession().passkeyErrorMessage();
  // A missing message and an empty one both hide the label. With no message the old text stays in
  // the hidden label and is overwritten by the next error.
  passkeyError_->setVisible(error && !error->empty());
  if (error) {
    passkeyError_->setText(symbolGlyph("exclamationmark.triangle.fill") + "  " + qs(*error));
    passkeyError_->setAccessibleName(qs("Passkey error: " + *error));
  }
  addPasskey_->setEnabled(!busy && !passkeyCurrentPassword_.empty());
  passkeyPasswordInput_->setEnabled(!busy);
  // Writes only on a difference, which also ends the recursion. If the member was emptied while
  // the field still shows "abc", setText("") fires textChanged, the handler refreshes again, and
  // that inner pass finds equal texts and leaves the field alone.
  if (auto* input = passkeyPasswordInput_->findChild<QLineEdit*>();
      input && input->text() != qs(passkeyCurrentPassword_))
    input->setText(qs(passkeyCurrentPassword_));
  // Most recently used first; unreadable dates last, by identifier.
  auto passkeys = store_.accountPasskeys().passkeys();
  // A passkey that was never used is ranked by its creation date. One created on 7 May and never
  // used therefore comes before one last used on 5 May.
  auto when = [](const AccountPasskeyCredentialSummary& p) {
    return UserFacingDateTimeFormatter::dateFromRFC3339(p.lastUsedAt ? p.lastUsedAt : std::optional(p.createdAt));
  };
  // The final comparison by id settles equal dates as well as two unreadable ones, so the order
  // does not depend on how the store lists them.
  std::stable_sort(passkeys.begin(), passkeys.end(), [&](const auto& a, const auto& b) {
    const auto x = when(a), y = when(b);
    if (x && y && *x != *y) return *x > *y;
    if (x.has_value() != y.has_value()) return x.has_value();
    return a.id < b.id;
  });
  // Ids enter the key in sorted order, so a use that moves a passkey up changes the key even
  // though lastUsedAt is not part of it. The busy flag is included because each trash button takes
  // its enabled state when its row is built.
  std::string key = std::to_string(busy);
  for (const auto& p : passkeys) key += "|" + p.id + p.displayName.value_or("") + p.createdAt;
  if (!passkeyList_->replaceRows(std::move(key))) return;
  if (passkeys.empty()) {
    auto* empty = makeProfileCaption("No passkeys yet.", "settings-passkey-empty-state");
    empty->setAlignment(Qt::AlignCenter);
    empty->setMinimumHeight(54);
    passkeyList_->rows()->addWidget(empty);
    return;
  }
  for (const auto& passkey : passkeys) {
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    // A missing name and one made of spaces both end up empty, and the row then shows only its
    // creation date.
    const std::string name = passkey.displayName ? std::string(text::trim(*passkey.displayName)) : "";
    if (!name.empty()) column->addWidget(new QLabel(qs(name)));
    column->addWidget(
        makeProfileCaption("Created " + profileUserDate(passkey.createdAt, UserFacingDateTimeFormatter::Style::dateOnly)));
    auto* remove = makeProfileButton("", "trash", ProfileButtonLook::glass, "settings-remove-passkey-" + passkey.id);
    remove->setAccessibleName("Remove passkey");
    remove->setToolTip("Remove passkey");
    remove->setEnabled(!busy);
    // The id is copied because the sorted list is local and gone by the time of a click. Whether a
    // password is present is read at the click, not when the row was built, and it selects the
    // message and feeds the last argument of confirm().
    connect(remove, &QPushButton::clicked, this, [this, id = passkey.id] {
      const bool hasPassword = !passkeyCurrentPassword_.empty();
      confirm("profile-passkey-removal-confirmation", "Remove passkey?",
              hasPassword ? "This passkey will no longer be available for sign-in."
                          : "Enter your current password in the Passkeys card before confirming removal.",
              "Remove Passkey",
              [this, id] {
                // The password is taken only on confirmation, so opening the dialog leaves the
                // field as it was. Here the refresh empties the visible field, since it no longer
                // matches the cleared member.
                std::string password = std::move(passkeyCurrentPassword_);
                passkeyCurrentPassword_.clear();
                refreshPasskeys();
                store_.accountPasskeys().deletePasskey(id, password);
              },
              {}, hasPassword && !store_.accountSession().isPasskeyOperationBusy());
    });
    auto* line = new QWidget;
    auto* lineRow = new QHBoxLayout(line);
    lineRow->setContentsMargins(0, 4, 0, 4);
    lineRow->addWidget(new QLabel(symbolGlyph("key.fill")));
    lineRow->addWidget(texts, 1);
    lineRow->addWidget(remove);
    line->ensurePolished();
    passkeyList_->rows()->addWidget(line);
  }
}

}  // namespace velmora::mac
