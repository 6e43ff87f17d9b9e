// The Account pane: the personal-information card with its save, and the log-out.

#include "profile/account_profile_settings_view.hpp"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "profile/profile_components.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

}  // namespace

// Builds the widgets first and connects them afterwards, because the handlers end in
// refreshPersonalInformation, which uses all three inputs and the save button without checking
// them. The pane is returned without a parent, so the caller has to place it in one.
QWidget* AccountProfileSettingsView::buildAccountPane() {
  auto* pane = new QWidget;
  pane->setObjectName("profile-account-pane");
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  accountLoading_ = makeLoadingCard();
  accountFailure_ = makeFailureCard();
  column->addWidget(accountLoading_);
  column->addWidget(accountFailure_);

  auto* section = new ProfileSettingsSection("Personal Information", std::nullopt, P::secondaryLabel(palette()),
                                             "person.text.rectangle");
  section->setObjectName("profile-personal-information");
  personalSection_ = section;
  firstName_ = makeProfileTextField("First name", "First name", "profile-first-name");
  lastName_ = makeProfileTextField("Last name", "Last name", "profile-last-name");
  displayName_ = makeProfileTextField("Display name", "Display name", "profile-display-name");
  auto* names = new QWidget;
  auto* namesRow = new QHBoxLayout(names);
  namesRow->setContentsMargins(0, 0, 0, 0);
  namesRow->setSpacing(10);
  namesRow->addWidget(new ProfileLabeledField("First name", firstName_), 1, Qt::AlignTop);
  namesRow->addWidget(new ProfileLabeledField("Last name", lastName_), 1, Qt::AlignTop);
  section->content()->addWidget(names);
  section->content()->addWidget(new ProfileLabeledField("Display name", displayName_));
  saveChanges_ = makeProfileButton("Save Changes", "", ProfileButtonLook::prominent,
                                   "profile-personal-information-save");
  section->content()->addWidget(profileRow({saveChanges_}, 0, true));
  // An edit goes into personal_ first and the refresh follows. The refresh then finds this input
  // equal to the model and leaves it alone, so only the save button's state can change.
  connect(firstName_, &QLineEdit::textChanged, this, [this](const QString& text) {
    personal_.setFirstName(text.toStdString());
    refreshPersonalInformation();
  });
  connect(lastName_, &QLineEdit::textChanged, this, [this](const QString& text) {
    personal_.setLastName(text.toStdString());
    refreshPersonalInformation();
  });
  connect(displayName_, &QLineEdit::textChanged, this, [this](const QString& text) {
    personal_.setDisplayName(text.toStdString());
    refreshPersonalInformation();
  });
  // Sends what personal_ holds, not the inputs' text; the two agree because each edit is written
  // through at once.
  connect(saveChanges_, &QPushButton::clicked, this, [this] {
    store_.accountProfileSettings().updateAccountPersonalInformation(personal_.firstName(), personal_.lastName(),
                                                      personal_.displayName());
  });
  column->addWidget(section);
  column->addSpacing(16);
  // Takes up the spare height, so the log-out row stays at the bottom when the pane is taller than
  // its content.
  column->addStretch(1);

  logout_ = makeProfileButton("Log Out", "rectangle.portrait.and.arrow.right", ProfileButtonLook::destructive,
                              "profile-logout");
  logout_->setMinimumHeight(34);
  connect(logout_, &QPushButton::clicked, this, [this] {
    confirm("profile-logout-confirmation", "Log out of Velmora?", "", "Log Out", [this] {
      // The sheet goes first; the sign-out's own failure shows on the window's account screen.
      QPointer<AccountProfileSettingsView> self(this);
      // Bound to a local before accept() closes the sheet, so that the log-out call after it reads
      // no member of this view.
      AppStore& store = store_;
      accept();
      store.account().logoutAccount();
    });
  });
  auto* logoutRow = profileRow({logout_}, 12, true);
  logoutRow->layout()->setContentsMargins(6, 6, 6, 14);
  column->addWidget(logoutRow);
  pane->setMinimumHeight(390);
  return pane;
}
// Copies the model into the inputs and sets the save button. It does not watch the store, so it
// has to be called again when the busy state changes, not only after edits.
void AccountProfileSettingsView::refreshPersonalInformation() {
  // Takes the addresses of the strings inside personal_, so the accessors must return references.
  // The loop then reads the current value even if a nested call has run in between.
  for (auto [field, text] : {std::pair{firstName_, &personal_.firstName()}, std::pair{lastName_, &personal_.lastName()},
                             std::pair{displayName_, &personal_.displayName()}}) {
    const QString value = qs(*text);
    // setText moves the cursor to the end and emits textChanged, whose handler calls this method
    // again. The comparison keeps the cursor in place while the user types and ends that
    // recursion: the nested call finds the texts equal.
    if (field->text() != value) field->setText(value);
  }
  saveChanges_->setEnabled(personal_.canSave(store_.accountProfileSettings().isAccountProfileOperationBusy()));
}

}  // namespace velmora::mac
