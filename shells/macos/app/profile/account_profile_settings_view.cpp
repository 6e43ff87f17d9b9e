#include "profile/account_profile_settings_view.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "pages.hpp"
#include "password_visibility_field.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "preferences/user_facing_date_time.hpp"
#include "profile/account_support_view.hpp"
#include "profile/profile_components.hpp"
#include "settings_components.hpp"
#include "system_colors.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;
namespace LS = AccountLoginSecurityPresentation;
using Field = ProfileCredentialField;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A date of the account service in the user's locale and time zone; "Date unavailable" otherwise.
std::string userDate(const std::string& rfc3339, UserFacingDateTimeFormatter::Style style) {
  const auto text = UserFacingDateTimeFormatter::string(rfc3339, style, QLocale::system().name().toStdString(),
                                                        QTimeZone::systemTimeZoneId().toStdString());
  return text.value_or("Date unavailable");
}

QWidget* row(std::initializer_list<QWidget*> widgets, int spacing, bool stretchFirst = false) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  if (stretchFirst) line->addStretch(1);
  for (auto* widget : widgets) line->addWidget(widget, 0, Qt::AlignTop);
  return holder;
}

void clearLayout(QWidget* holder) {
  auto* layout = holder->layout();
  while (auto* item = layout->takeAt(0)) {
    // Out of the tree at once (a lookup never finds a stale row); deleted once its events are done.
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

QLabel* badge(const std::string& text, const QColor& color, const std::string& identifier = "") {
  auto* label = new QLabel(qs(text));
  if (!identifier.empty()) label->setObjectName(qs(identifier));
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.8);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.11); border-radius: 8px;"
                                      " padding: 2px 7px; }")
                           .arg(color.name())
                           .arg(color.red())
                           .arg(color.green())
                           .arg(color.blue()));
  return label;
}

QLineEdit* textField(const std::string& placeholder, const std::string& accessibilityLabel,
                     const std::string& identifier) {
  auto* field = new QLineEdit;
  field->setPlaceholderText(qs(placeholder));
  field->setAccessibleName(qs(accessibilityLabel));
  field->setObjectName(qs(identifier));
  return field;
}

}  // namespace

AccountProfileSettingsView::AccountProfileSettingsView(AppStore& store, QWidget* parent)
    : QDialog(parent), store_(store) {
  setObjectName("profile-security-sheet");
  setWindowTitle("Profile & Security");
  setAccessibleName("Profile & Security");
  setModal(true);
  setFixedSize(760, 640);
  setStyleSheet(profileStyleSheet(palette()));
  auto* background = new ProfileLiquidBackground(this);
  background->setObjectName("profile-liquid-background");
  background->setGeometry(0, 0, 760, 640);
  background->lower();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  buildHeader(root);

  auto* workspace = new QWidget;
  auto* column = new QVBoxLayout(workspace);
  column->setContentsMargins(20, 0, 20, 20);
  column->setSpacing(16);
  // The hero's photo control: the avatar under a menu button reachable by keyboard.
  auto* photo = new QWidget;
  photo->setFixedSize(66, 66);
  avatar_ = new ProfileAvatarView(62, 22, true, photo);
  photoMenu_ = new QToolButton(photo);
  photoMenu_->setObjectName("profile-photo-menu");
  photoMenu_->setGeometry(0, 0, 66, 66);
  photoMenu_->setPopupMode(QToolButton::InstantPopup);
  photoMenu_->setAutoRaise(true);
  photoMenu_->setStyleSheet("QToolButton { background: transparent; border: none; }"
                            " QToolButton::menu-indicator { image: none; }"
                            " QToolButton:focus { border: 2px solid palette(highlight); border-radius: 33px; }");
  photoMenu_->setFocusPolicy(Qt::StrongFocus);
  auto* menu = new QMenu("Profile photo", photoMenu_);
  menu->setObjectName("profile-photo-menu-items");
  photoMenu_->setMenu(menu);
  hero_ = new ProfileIdentityHero(photo);
  column->addWidget(hero_);

  auto* selector = new QWidget;
  auto* paneRow = new QHBoxLayout(selector);
  paneRow->setContentsMargins(0, 0, 0, 0);
  paneRow->setSpacing(8);
  accountPaneButton_ = makeProfileButton("Account", "person.crop.circle", ProfileButtonLook::compact,
                                         "profile-pane-account");
  securityPaneButton_ = makeProfileButton("Security", "lock.shield", ProfileButtonLook::compact,
                                          "profile-pane-security");
  for (auto* button : {accountPaneButton_, securityPaneButton_}) {
    button->setCheckable(true);
    button->setMinimumHeight(36);
    paneRow->addWidget(button);
  }
  paneRow->addStretch(1);
  connect(accountPaneButton_, &QPushButton::clicked, this, [this] { selectPane(AccountProfilePane::account); });
  connect(securityPaneButton_, &QPushButton::clicked, this, [this] { selectPane(AccountProfilePane::security); });
  column->addWidget(selector);

  auto* scroll = new QScrollArea;
  scroll->setObjectName("profile-scroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* content = new QWidget;
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(0, 0, 0, 2);
  contentColumn->setSpacing(16);
  inlineError_ = new ProfileInlineError;
  inlineError_->hide();
  contentColumn->addWidget(inlineError_);
  panes_ = new QStackedWidget;
  panes_->addWidget(buildAccountPane());
  panes_->addWidget(buildSecurityPane());
  contentColumn->addWidget(panes_);
  contentColumn->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
  root->addWidget(workspace, 1);

  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusChanged(now); });
  pendingRefreshTimer_.setInterval(3000);
  connect(&pendingRefreshTimer_, &QTimer::timeout, this, [this] {
    // Each tick asks the store, which refreshes only while no profile operation runs.
    if (selectedPane_ == AccountProfilePane::security && !pendingRequests().empty())
      store_.accountProfileSettings().refreshAccountSecurityRequests();
  });

  // Appearance: the fields show what the signed-in profile holds before the loads start.
  personal_.synchronize(resolvedUser());
  lastDetailsUser_ = store_.accountProfileSettings().accountProfileDetails() ? std::optional(store_.accountProfileSettings().accountProfileDetails()->profile.user)
                                                    : std::nullopt;
  lastPhotoIdentity_ = store_.accountProfileSettings().accountProfilePhotoIdentity();
  store_.accountProfileSettings().loadAccountProfileDetails();
  store_.accountPasskeys().loadPasskeys();
  store_.accountLoginSecurity().loadAccountLoginSecurity();
  refresh();
}

AccountProfileSettingsView::~AccountProfileSettingsView() { disconnect(qApp, nullptr, this, nullptr); }

void AccountProfileSettingsView::done(int result) {
  if (!closing_) {
    closing_ = true;
    pendingRefreshTimer_.stop();
    if (support_) support_->close();
    // Closing the sheet stops a photo still being prepared.
    store_.accountProfileSettings().cancelAccountProfilePhotoPreparation();
    store_.isAccountProfileSettingsPresented.set(false);
  }
  QDialog::done(result);
}

void AccountProfileSettingsView::buildHeader(QVBoxLayout* root) {
  auto* header = new QWidget;
  auto* line = new QHBoxLayout(header);
  line->setContentsMargins(20, 20, 20, 20);
  line->setSpacing(12);
  auto* symbol = new QLabel(symbolGlyph("person.crop.circle.fill"));
  symbol->setFixedSize(36, 36);
  symbol->setAlignment(Qt::AlignCenter);
  const QColor accent = profileAccentColor(symbol->palette());
  symbol->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.12); border-radius: 18px;"
                                       " font-size: 20px; font-weight: 600; }")
                            .arg(accent.name())
                            .arg(accent.red())
                            .arg(accent.green())
                            .arg(accent.blue()));
  line->addWidget(symbol);
  auto* title = new QLabel("Profile & Security");
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  line->addWidget(title);
  line->addStretch(1);
  auto* busy = new QProgressBar;
  busy->setObjectName("profile-busy");
  busy->setAccessibleName("Updating profile");
  busy->setRange(0, 0);
  busy->setFixedSize(60, 6);
  busy->setTextVisible(false);
  busy->hide();
  busyIndicator_ = busy;
  line->addWidget(busy);
  supportButton_ = makeProfileButton("Support", "lifepreserver.fill", ProfileButtonLook::compact,
                                     "profile-support-open");
  supportButton_->setToolTip("Contact Velmora support");
  supportButton_->setMinimumHeight(34);
  connect(supportButton_, &QPushButton::clicked, this, [this] { presentSupport(); });
  line->addWidget(supportButton_);
  auto* close = makeProfileButton("", "xmark", ProfileButtonLook::compact, "profile-security-close", true);
  close->setAccessibleName("Close profile and security");
  connect(close, &QPushButton::clicked, this, [this] { reject(); });
  line->addWidget(close);
  root->addWidget(header);
}

QWidget* AccountProfileSettingsView::makeLoadingCard() {
  auto* card = new ProfileSettingsSection("Loading profile", "Fetching the latest security status",
                                          P::secondaryLabel(palette()), "arrow.triangle.2.circlepath");
  card->setObjectName("profile-loading");
  auto* progress = new QProgressBar;
  progress->setRange(0, 0);
  progress->setFixedSize(80, 6);
  progress->setTextVisible(false);
  card->content()->addWidget(progress);
  return card;
}

QWidget* AccountProfileSettingsView::makeFailureCard() {
  auto* card = new ProfileSettingsSection("Profile unavailable",
                                          "The latest profile and security details could not be loaded",
                                          P::secondaryLabel(palette()), "exclamationmark.triangle.fill");
  card->setObjectName("profile-failure");
  auto* retry = makeProfileButton("Retry", "", ProfileButtonLook::prominent, "profile-security-retry");
  connect(retry, &QPushButton::clicked, this, [this] {
    store_.accountProfileSettings().loadAccountProfileDetails();
    store_.accountPasskeys().loadPasskeys();
    store_.accountLoginSecurity().loadAccountLoginSecurity();
  });
  retryButtons_.push_back(retry);
  card->content()->addWidget(row({retry}, 0, true));
  return card;
}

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
  firstName_ = textField("First name", "First name", "profile-first-name");
  lastName_ = textField("Last name", "Last name", "profile-last-name");
  displayName_ = textField("Display name", "Display name", "profile-display-name");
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
  section->content()->addWidget(row({saveChanges_}, 0, true));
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
  connect(saveChanges_, &QPushButton::clicked, this, [this] {
    store_.accountProfileSettings().updateAccountPersonalInformation(personal_.firstName(), personal_.lastName(),
                                                      personal_.displayName());
  });
  column->addWidget(section);
  column->addSpacing(16);
  column->addStretch(1);

  logout_ = makeProfileButton("Log Out", "rectangle.portrait.and.arrow.right", ProfileButtonLook::destructive,
                              "profile-logout");
  logout_->setMinimumHeight(34);
  connect(logout_, &QPushButton::clicked, this, [this] {
    confirm("profile-logout-confirmation", "Log out of Velmora?", "", "Log Out", [this] {
      // The sheet goes first; the sign-out's own failure shows on the window's account screen.
      QPointer<AccountProfileSettingsView> self(this);
      AppStore& store = store_;
      accept();
      store.account().logoutAccount();
    });
  });
  auto* logoutRow = row({logout_}, 12, true);
  logoutRow->layout()->setContentsMargins(6, 6, 6, 14);
  column->addWidget(logoutRow);
  pane->setMinimumHeight(390);
  return pane;
}

QWidget* AccountProfileSettingsView::makePasswordInput(const std::string& title,
                                                       std::string CredentialChangeForm::* value,
                                                       const std::string& accessibilityLabel,
                                                       const std::string& identifier,
                                                       std::optional<ProfileCredentialField> tracked) {
  auto* field = new PasswordVisibilityField(
      qs(identifier + "-visibility-toggle"),
      [this, title, value, accessibilityLabel, identifier](bool reveals) -> QWidget* {
        auto* input = new QLineEdit;
        input->setPlaceholderText(qs(title));
        input->setEchoMode(reveals ? QLineEdit::Normal : QLineEdit::Password);
        input->setAccessibleName(qs(accessibilityLabel));
        input->setObjectName(qs(identifier));
        input->setText(qs(credentials_.*value));
        connect(input, &QLineEdit::textChanged, this, [this, value](const QString& text) {
          credentials_.*value = text.toStdString();
          refreshCredentials();
        });
        return input;
      },
      [tracked](bool) {});
  if (tracked) {
    // Revealing keeps typing in the same field.
    connect(field->toggle(), &QAbstractButton::clicked, this, [field] {
      QTimer::singleShot(0, field, [field] {
        if (field->content()) field->content()->setFocus();
      });
    });
  }
  field->setProperty("profileCredentialValue", QVariant::fromValue(reinterpret_cast<quintptr>(&(credentials_.*value))));
  passwordInputs_.push_back(field);
  return field;
}

QWidget* AccountProfileSettingsView::buildCredentialRow() {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(16);

  auto* email = new ProfileSettingsSection("Email Address", std::nullopt, P::secondaryLabel(palette()),
                                           "envelope.badge.shield.half.filled");
  email->setObjectName("profile-email-change");
  newEmail_ = textField("New email address", "New email address", "profile-new-email");
  connect(newEmail_, &QLineEdit::textChanged, this, [this](const QString& text) {
    credentials_.newEmail = text.toStdString();
    refreshCredentials();
  });
  newEmailField_ = new ProfileLabeledField("New email address", newEmail_, std::string("profile-new-email-error"));
  email->content()->addWidget(newEmailField_);
  email->content()->addWidget(new ProfileLabeledField(
      "Current password", makePasswordInput("Current password", &CredentialChangeForm::emailCurrentPassword,
                                            "Current password for email change", "profile-email-current-password",
                                            std::nullopt)));
  requestEmailChange_ = makeProfileButton("Request Email Change", "", ProfileButtonLook::prominent,
                                          "profile-email-change-request");
  connect(requestEmailChange_, &QPushButton::clicked, this, [this] {
    const auto change = credentials_.takeEmailChange();
    refreshCredentials();
    store_.accountProfileSettings().requestAccountEmailChange(change.currentPassword, change.newEmail);
  });
  email->content()->addWidget(row({requestEmailChange_}, 0, true));
  email->content()->addStretch(1);

  auto* password = new ProfileSettingsSection("Password", std::nullopt, P::secondaryLabel(palette()), "lock.shield");
  password->setObjectName("profile-password-change");
  password->content()->addWidget(new ProfileLabeledField(
      "Current password", makePasswordInput("Current password", &CredentialChangeForm::passwordCurrentPassword,
                                            "Current password", "profile-password-current", std::nullopt)));
  auto* pair = new QWidget;
  auto* pairRow = new QHBoxLayout(pair);
  pairRow->setContentsMargins(0, 0, 0, 0);
  pairRow->setSpacing(10);
  newPasswordField_ = new ProfileLabeledField(
      "New password",
      makePasswordInput("New password", &CredentialChangeForm::newPassword, "New password", "profile-password-new",
                        Field::newPassword),
      std::string("profile-password-new-error"));
  confirmPasswordField_ = new ProfileLabeledField(
      "Confirm new password",
      makePasswordInput("Confirm new password", &CredentialChangeForm::confirmNewPassword, "Confirm new password",
                        "profile-password-confirm", Field::confirmNewPassword),
      std::string("profile-password-confirm-error"));
  pairRow->addWidget(newPasswordField_, 1, Qt::AlignTop);
  pairRow->addWidget(confirmPasswordField_, 1, Qt::AlignTop);
  password->content()->addWidget(pair);
  requestPasswordChange_ = makeProfileButton("Request Password Change", "", ProfileButtonLook::prominent,
                                             "profile-password-change-request");
  connect(requestPasswordChange_, &QPushButton::clicked, this, [this] {
    const auto change = credentials_.takePasswordChange();
    // The emptied fields lose focus and count as never visited.
    if (auto* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) focused->clearFocus();
    refreshCredentials();
    store_.accountProfileSettings().requestAccountPasswordChange(change.currentPassword, change.newPassword);
  });
  password->content()->addWidget(row({requestPasswordChange_}, 0, true));

  line->addWidget(email, 1, Qt::AlignTop);
  line->addWidget(password, 1, Qt::AlignTop);
  return holder;
}

QWidget* AccountProfileSettingsView::buildSecurityPane() {
  auto* pane = new QWidget;
  pane->setObjectName("profile-security-pane");
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  securityLoading_ = makeLoadingCard();
  securityFailure_ = makeFailureCard();
  column->addWidget(securityLoading_);
  column->addWidget(securityFailure_);

  pendingSection_ = new ProfileSettingsSection("Pending Security Changes",
                                               "Open the secure links sent to your email addresses",
                                               P::secondaryLabel(palette()), "clock.badge.exclamationmark");
  pendingSection_->setObjectName("profile-pending-security-changes");
  pendingBadge_ = badge("0", profileAccentColor(palette()), "profile-pending-count");
  pendingSection_->setHeaderAccessory(pendingBadge_);
  pendingList_ = new QWidget;
  auto* pendingColumn = new QVBoxLayout(pendingList_);
  pendingColumn->setContentsMargins(0, 0, 0, 0);
  pendingColumn->setSpacing(10);
  pendingSection_->content()->addWidget(pendingList_);
  column->addWidget(pendingSection_);

  credentialRow_ = buildCredentialRow();
  column->addWidget(credentialRow_);

  servicesRow_ = new QWidget;
  auto* services = new QHBoxLayout(servicesRow_);
  services->setContentsMargins(0, 0, 0, 0);
  services->setSpacing(16);
  passkeysSection_ = new ProfileSettingsSection("Passkeys", std::nullopt, P::secondaryLabel(palette()),
                                                "key.fill");
  passkeysSection_->setObjectName("profile-passkeys");
  addPasskey_ = makeProfileButton("Add Passkey", "plus", ProfileButtonLook::glass, "settings-add-passkey");
  passkeysSection_->setHeaderAccessory(addPasskey_);
  connect(addPasskey_, &QPushButton::clicked, this, [this] {
    std::string password = std::move(passkeyCurrentPassword_);
    passkeyCurrentPassword_.clear();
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
        input->setText(qs(passkeyCurrentPassword_));
        connect(input, &QLineEdit::textChanged, this, [this](const QString& text) {
          passkeyCurrentPassword_ = text.toStdString();
          refreshPasskeys();
        });
        return input;
      });
  passkeysSection_->content()->addWidget(passkeyPasswordInput_);
  passkeyList_ = new QWidget;
  auto* passkeyColumn = new QVBoxLayout(passkeyList_);
  passkeyColumn->setContentsMargins(0, 0, 0, 0);
  passkeysSection_->content()->addWidget(passkeyList_);
  services->addWidget(passkeysSection_, 1, Qt::AlignTop);

  alertsSection_ = new ProfileSettingsSection("Security Alerts", std::nullopt,
                                              systemColor(SystemColor::orange, palette()), "bell.badge");
  alertsSection_->setObjectName("profile-security-alerts");
  alertRows_ = new QWidget;
  auto* alertColumn = new QVBoxLayout(alertRows_);
  alertColumn->setContentsMargins(0, 0, 0, 0);
  alertsSection_->content()->addWidget(alertRows_);
  services->addWidget(alertsSection_, 1, Qt::AlignTop);
  column->addWidget(servicesRow_);

  sessionsSection_ = new ProfileSettingsSection("Account Sessions",
                                                "Short-lived access, absolute session deadlines, and device-bound "
                                                "revocation",
                                                P::secondaryLabel(palette()), "person.crop.circle.badge.clock");
  sessionsSection_->setObjectName("profile-login-security-sessions");
  sessionFilterMenu_ = new QToolButton;
  sessionFilterMenu_->setObjectName("profile-login-security-session-filter");
  sessionFilterMenu_->setAccessibleName("Account session filter");
  sessionFilterMenu_->setToolTip("Filter account sessions");
  sessionFilterMenu_->setPopupMode(QToolButton::InstantPopup);
  sessionFilterMenu_->setMinimumHeight(32);
  auto* filterMenu = new QMenu(sessionFilterMenu_);
  for (const auto filter : LS::kSessionFilters) {
    auto* action = filterMenu->addAction(qs(std::string(LS::rawValue(filter))));
    action->setCheckable(true);
    action->setObjectName(qs("profile-login-security-session-filter-" + std::string(LS::rawValue(filter))));
    connect(action, &QAction::triggered, this, [this, filter] {
      sessionFilter_ = filter;
      refreshSessions();
    });
  }
  sessionFilterMenu_->setMenu(filterMenu);
  sessionsRefresh_ = makeProfileButton("", "arrow.clockwise", ProfileButtonLook::compact,
                                       "profile-login-security-refresh", true);
  sessionsRefresh_->setAccessibleName("Refresh account sessions");
  sessionsRefresh_->setToolTip("Refresh account sessions");
  connect(sessionsRefresh_, &QPushButton::clicked, this, [this] { store_.accountLoginSecurity().loadAccountLoginSecurity(); });
  auto* accessory = row({sessionFilterMenu_, sessionsRefresh_}, 8);
  sessionsSection_->setHeaderAccessory(accessory);
  sessionList_ = new QWidget;
  auto* sessionColumn = new QVBoxLayout(sessionList_);
  sessionColumn->setContentsMargins(0, 0, 0, 0);
  sessionColumn->setSpacing(0);
  sessionsSection_->content()->addWidget(sessionList_);
  column->addWidget(sessionsSection_);

  eventsSection_ = new ProfileSettingsSection("Recent Security Events",
                                              "Approximate network signals are retained for a limited period",
                                              P::secondaryLabel(palette()), "checkmark.shield");
  eventsSection_->setObjectName("profile-login-security-events");
  eventList_ = new QWidget;
  auto* eventColumn = new QVBoxLayout(eventList_);
  eventColumn->setContentsMargins(0, 0, 0, 0);
  eventColumn->setSpacing(0);
  eventsSection_->content()->addWidget(eventList_);
  column->addWidget(eventsSection_);
  return pane;
}

// ---- Derived values ---------------------------------------------------------------------------------

std::optional<AccountUser> AccountProfileSettingsView::resolvedUser() const {
  if (const auto& details = store_.accountProfileSettings().accountProfileDetails()) return details->profile.user;
  if (const auto profile = store_.accountProfile()) return profile->user;
  return std::nullopt;
}

AccountProfileBodyPresentation AccountProfileSettingsView::bodyPresentation() const {
  const auto& profile = store_.accountProfileSettings();
  return AccountProfilePresentationPolicy::bodyPresentation(
      profile.accountProfileDetails().has_value(),
      profile.accountProfileOperationState() == AccountProfileOperationState::loading);
}

std::vector<AccountSecurityRequest> AccountProfileSettingsView::pendingRequests() const {
  std::vector<AccountSecurityRequest> pending;
  if (const auto& details = store_.accountProfileSettings().accountProfileDetails())
    for (const auto& request : details->pendingSecurityRequests)
      if (request.isPending()) pending.push_back(request);
  return pending;
}

std::string AccountProfileSettingsView::pendingSecurityRequestRefreshIdentity() const {
  std::string identity = selectedPane_ == AccountProfilePane::security ? "security:" : "account:";
  bool first = true;
  for (const auto& request : pendingRequests()) {
    if (!first) identity += ",";
    identity += request.id;
    first = false;
  }
  return identity;
}

void AccountProfileSettingsView::selectPane(AccountProfilePane pane) {
  selectedPane_ = pane;
  refreshPaneButtons();
  panes_->setCurrentIndex(pane == AccountProfilePane::account ? 0 : 1);
  refreshPendingRefreshLoop();
}

// ---- Refresh ----------------------------------------------------------------------------------------

void AccountProfileSettingsView::refresh() {
  if (closing_) return;
  // A changed user record refills the names unless that would throw away unsaved edits.
  const auto detailsUser = store_.accountProfileSettings().accountProfileDetails()
                               ? std::optional(store_.accountProfileSettings().accountProfileDetails()->profile.user)
                               : std::nullopt;
  if (detailsUser != lastDetailsUser_) {
    lastDetailsUser_ = detailsUser;
    personal_.accountUserChanged(detailsUser);
  }
  // A new photo identity abandons a pending removal.
  if (store_.accountProfileSettings().accountProfilePhotoIdentity() != lastPhotoIdentity_) {
    lastPhotoIdentity_ = store_.accountProfileSettings().accountProfilePhotoIdentity();
    photoRemovalIdentity_.reset();
    if (dialog_ && dialog_->objectName() == "profile-photo-removal-confirmation") dialog_->reject();
  }
  busyIndicator_->setVisible(store_.accountProfileSettings().isAccountProfileOperationBusy());
  supportButton_->setEnabled(store_.accountAuthState().isAuthenticated());
  const auto& error = store_.accountProfileSettings().accountProfileErrorMessage();
  inlineError_->setVisible(error && !error->empty());
  if (error) inlineError_->setMessage(*error);
  refreshHero();
  refreshPaneButtons();
  refreshBody();
  refreshPersonalInformation();
  refreshCredentials();
  refreshPending();
  refreshPasskeys();
  refreshAlerts();
  refreshSessions();
  refreshEvents();
  refreshPendingRefreshLoop();
  if (support_) support_->refresh();
}

void AccountProfileSettingsView::refreshHero() {
  const auto user = resolvedUser();
  std::string name = "Account";
  if (user && user->displayName) name = *user->displayName;
  else if (user) name = user->email;
  const auto& details = store_.accountProfileSettings().accountProfileDetails();
  hero_->set(name, user ? user->email : "", details && details->profile.currentEmailVerified,
             store_.accountProfileSettings().accountProfilePhotoPreparationError());
  const auto& photo = store_.accountProfileSettings().accountProfilePhotoImage();
  avatar_->set(user, photo ? std::optional(photo->data) : std::nullopt);

  // The photo menu: Add, or Change then Remove; nothing while no photo can be managed.
  const auto state = store_.accountProfileSettings().accountProfileOperationState();
  const bool preparing = store_.accountProfileSettings().isAccountProfilePhotoPreparing();
  const bool loading = store_.accountProfileSettings().isAccountProfilePhotoLoading();
  const bool busy = preparing || loading || store_.accountProfileSettings().isAccountProfileOperationBusy();
  const bool progress = preparing || loading || state == AccountProfileOperationState::uploadingPhoto ||
                        state == AccountProfileOperationState::deletingPhoto;
  const bool available = user && user->supportsProfilePhoto && store_.accountProfileSettings().accountProfilePhotoIdentity();
  const bool hasPhoto = store_.accountProfileSettings().hasAccountProfilePhoto();
  std::string progressLabel = "Loading profile photo";
  if (state == AccountProfileOperationState::uploadingPhoto) progressLabel = "Uploading profile photo";
  else if (state == AccountProfileOperationState::deletingPhoto) progressLabel = "Removing profile photo";
  else if (preparing) progressLabel = "Preparing profile photo";
  photoMenu_->setVisible(available);
  photoMenu_->setEnabled(available && !busy);
  photoMenu_->setAccessibleName(hasPhoto ? "Profile photo" : "Profile avatar");
  photoMenu_->setAccessibleDescription(hasPhoto ? "Change or remove profile photo" : "Add profile photo");
  photoMenu_->setProperty("accessibilityValue", progress ? qs(progressLabel) : QString());
  auto* menu = photoMenu_->menu();
  const QString shape = hasPhoto ? "change" : "add";
  if (menu->property("shape").toString() != shape) {
    menu->clear();
    menu->setProperty("shape", shape);
    if (hasPhoto) {
      auto* change = menu->addAction("Change Photo…", this, [this] { chooseProfilePhoto(); });
      change->setObjectName("profile-photo-change");
      menu->addSeparator();
      auto* remove = menu->addAction("Remove Photo", this, [this] { requestPhotoRemoval(); });
      remove->setObjectName("profile-photo-remove");
    } else {
      auto* add = menu->addAction("Add Photo…", this, [this] { chooseProfilePhoto(); });
      add->setObjectName("profile-photo-add");
    }
  }
}

void AccountProfileSettingsView::refreshPaneButtons() {
  const auto pending = pendingRequests().size();
  accountPaneButton_->setChecked(selectedPane_ == AccountProfilePane::account);
  securityPaneButton_->setChecked(selectedPane_ == AccountProfilePane::security);
  securityPaneButton_->setText(symbolGlyph("lock.shield") + "  Security" +
                               (pending ? QStringLiteral("  (%1)").arg(pending) : QString()));
  for (auto* button : {accountPaneButton_, securityPaneButton_}) {
    QFont font = button->font();
    font.setWeight(QFont::DemiBold);
    button->setFont(font);
    QPalette pal = button->palette();
    pal.setColor(QPalette::ButtonText, button->isChecked() ? profileAccentColor(pal) : pal.color(QPalette::WindowText));
    button->setPalette(pal);
  }
}

void AccountProfileSettingsView::refreshBody() {
  const auto body = bodyPresentation();
  accountLoading_->setVisible(body == AccountProfileBodyPresentation::loading);
  accountFailure_->setVisible(body == AccountProfileBodyPresentation::failure);
  personalSection_->setVisible(body == AccountProfileBodyPresentation::details);
  securityLoading_->setVisible(body == AccountProfileBodyPresentation::loading);
  securityFailure_->setVisible(body == AccountProfileBodyPresentation::failure);
  const bool details = body == AccountProfileBodyPresentation::details;
  credentialRow_->setVisible(details);
  servicesRow_->setVisible(body != AccountProfileBodyPresentation::failure);
  alertsSection_->setVisible(details);
  sessionsSection_->setVisible(details);
  eventsSection_->setVisible(details);
  const bool canRetry =
      store_.accountAuthState().isAuthenticated() && !store_.accountProfileSettings().isAccountProfileOperationBusy();
  for (auto* retry : retryButtons_) retry->setEnabled(canRetry);
  logout_->setEnabled(!store_.accountSession().isAccountAuthBusy() && !store_.accountProfileSettings().isAccountProfileOperationBusy());
}

void AccountProfileSettingsView::refreshPersonalInformation() {
  for (auto [field, text] : {std::pair{firstName_, &personal_.firstName()}, std::pair{lastName_, &personal_.lastName()},
                             std::pair{displayName_, &personal_.displayName()}}) {
    const QString value = qs(*text);
    if (field->text() != value) field->setText(value);
  }
  saveChanges_->setEnabled(personal_.canSave(store_.accountProfileSettings().isAccountProfileOperationBusy()));
}

void AccountProfileSettingsView::focusChanged(QWidget* now) {
  if (closing_) return;
  std::optional<Field> field;
  if (now && now == newEmail_) field = Field::newEmail;
  else if (now && now->objectName() == "profile-password-new") field = Field::newPassword;
  else if (now && now->objectName() == "profile-password-confirm") field = Field::confirmNewPassword;
  if (field == credentials_.focusedField()) return;
  credentials_.recordFocusChange(field);
  refreshCredentials();
}

void AccountProfileSettingsView::refreshCredentials() {
  const auto user = resolvedUser();
  const auto validation = credentials_.validation(user ? std::optional(user->email) : std::nullopt,
                                                  store_.accountProfileSettings().isAccountProfileOperationBusy());
  newEmailField_->setErrorMessage(validation.newEmailErrorMessage);
  newPasswordField_->setErrorMessage(validation.newPasswordErrorMessage);
  confirmPasswordField_->setErrorMessage(validation.passwordConfirmationErrorMessage);
  requestEmailChange_->setEnabled(validation.canRequestEmailChange);
  requestPasswordChange_->setEnabled(validation.canRequestPasswordChange);
  if (newEmail_->text() != qs(credentials_.newEmail)) newEmail_->setText(qs(credentials_.newEmail));
  // Password inputs show what the form holds (emptied after a request).
  for (auto* input : findChildren<QLineEdit*>()) {
    const auto name = input->objectName().toStdString();
    const std::string* value = nullptr;
    if (name == "profile-email-current-password") value = &credentials_.emailCurrentPassword;
    else if (name == "profile-password-current") value = &credentials_.passwordCurrentPassword;
    else if (name == "profile-password-new") value = &credentials_.newPassword;
    else if (name == "profile-password-confirm") value = &credentials_.confirmNewPassword;
    if (value && input->text() != qs(*value)) input->setText(qs(*value));
  }
}

void AccountProfileSettingsView::refreshPending() {
  const auto pending = pendingRequests();
  const bool busy = store_.accountProfileSettings().isAccountProfileOperationBusy();
  pendingSection_->setVisible(bodyPresentation() == AccountProfileBodyPresentation::details && !pending.empty());
  pendingBadge_->setText(QString::number(pending.size()));
  std::string key = busy ? "busy" : "idle";
  for (const auto& request : pending)
    key += "|" + request.id + std::to_string(static_cast<int>(request.kind)) + request.newEmailPreview.value_or("") +
           std::to_string(request.canResend) + std::to_string(request.canCancel) + request.expiresAt +
           std::to_string(request.confirmations.size()) +
           [&] {
             std::string c;
             for (const auto& confirmation : request.confirmations)
               c += std::to_string(static_cast<int>(confirmation.purpose)) +
                    std::to_string(static_cast<int>(confirmation.status));
             return c;
           }();
  if (key == pendingKey_) return;
  pendingKey_ = key;
  clearLayout(pendingList_);
  for (const auto& request : pending) {
    const bool isEmail = request.kind == AccountSecurityRequestKind::emailChange;
    auto* card = new QFrame;
    card->setObjectName(qs("profile-pending-" + request.id));
    card->setStyleSheet(QStringLiteral("#%1 { background: rgba(127,127,127,0.06); border: 1px solid "
                                       "rgba(255,149,0,0.14); border-radius: 13px; }")
                            .arg(card->objectName()));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);
    auto* title = new QLabel(isEmail ? "Email change" : "Password change");
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    std::string detail = "Secure link sent to your current email";
    if (isEmail)
      detail = request.newEmailPreview ? "New address " + *request.newEmailPreview
                                       : "Secure links sent to both email addresses";
    auto* texts = new QWidget;
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(2);
    textColumn->addWidget(title);
    textColumn->addWidget(makeProfileCaption(detail));
    auto* refreshOne = makeProfileButton("", "arrow.clockwise", ProfileButtonLook::compact,
                                         "profile-pending-" + request.id + "-refresh", true);
    refreshOne->setToolTip("Refresh this request");
    refreshOne->setAccessibleName(isEmail ? "Refresh email change" : "Refresh password change");
    refreshOne->setEnabled(!busy);
    connect(refreshOne, &QPushButton::clicked, this,
            [this, id = request.id] { store_.accountProfileSettings().refreshAccountSecurityRequest(id); });
    auto* symbol = new QLabel(symbolGlyph(isEmail ? "envelope.fill" : "key.fill"));
    symbol->setFixedSize(30, 30);
    symbol->setAlignment(Qt::AlignCenter);
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    headerRow->addWidget(symbol);
    headerRow->addWidget(texts, 1);
    headerRow->addWidget(badge("Waiting", systemColor(SystemColor::orange, palette())));
    headerRow->addWidget(refreshOne);
    column->addWidget(header);
    for (const auto& confirmation : request.confirmations) {
      const bool current = confirmation.purpose == AccountSecurityConfirmationPurpose::currentEmail;
      const std::string purpose = current ? "current_email" : "new_email";
      if (confirmation.status == AccountSecurityConfirmationStatus::confirmed) {
        auto* done = new QLabel(symbolGlyph("checkmark.circle.fill") + "  " +
                                (current ? "Current email confirmed" : "New email confirmed"));
        done->setObjectName(qs("profile-confirmation-status-" + request.id + "-" + purpose));
        column->addWidget(done);
      } else {
        auto* waiting = new QWidget;
        waiting->setObjectName(qs("profile-confirmation-status-" + request.id + "-" + purpose));
        auto* waitingColumn = new QVBoxLayout(waiting);
        waitingColumn->setContentsMargins(0, 0, 0, 0);
        waitingColumn->setSpacing(2);
        waitingColumn->addWidget(new QLabel(symbolGlyph("circle.dashed") + "  " +
                                            (current ? "Check your current email" : "Check your new email")));
        waitingColumn->addWidget(makeProfileCaption("Open the secure link in the email from Velmora"));
        column->addWidget(waiting);
      }
    }
    auto* actions = new QWidget;
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->addWidget(
        makeProfileCaption("Expires " + userDate(request.expiresAt, UserFacingDateTimeFormatter::Style::dateAndTime)));
    actionRow->addStretch(1);
    if (request.canResend) {
      auto* resend = makeProfileButton("Resend Link", "", ProfileButtonLook::glass,
                                       "profile-pending-" + request.id + "-resend");
      resend->setEnabled(!busy);
      connect(resend, &QPushButton::clicked, this,
              [this, id = request.id] { store_.accountProfileSettings().resendAccountSecurityRequest(id); });
      actionRow->addWidget(resend);
    }
    if (request.canCancel) {
      auto* cancel = makeProfileButton("Cancel", "", ProfileButtonLook::glass,
                                       "profile-pending-" + request.id + "-cancel");
      cancel->setEnabled(!busy);
      connect(cancel, &QPushButton::clicked, this,
              [this, id = request.id] { store_.accountProfileSettings().cancelAccountSecurityRequest(id); });
      actionRow->addWidget(cancel);
    }
    column->addWidget(actions);
    // Styled before the layout measures it, so the first frame is laid out right.
    card->ensurePolished();
    pendingList_->layout()->addWidget(card);
  }
}

void AccountProfileSettingsView::refreshPendingRefreshLoop() {
  // Keyed on the pane and the pending ids: any change waits its three seconds again.
  const auto identity = pendingSecurityRequestRefreshIdentity();
  if (identity == pendingRefreshIdentity_ && (pendingRefreshTimer_.isActive() || identity.back() == ':')) return;
  pendingRefreshIdentity_ = identity;
  pendingRefreshTimer_.stop();
  if (selectedPane_ == AccountProfilePane::security && !pendingRequests().empty()) pendingRefreshTimer_.start();
}

void AccountProfileSettingsView::refreshPasskeys() {
  const bool busy = store_.accountSession().isPasskeyOperationBusy();
  const auto& error = store_.accountSession().passkeyErrorMessage();
  passkeyError_->setVisible(error && !error->empty());
  if (error) {
    passkeyError_->setText(symbolGlyph("exclamationmark.triangle.fill") + "  " + qs(*error));
    passkeyError_->setAccessibleName(qs("Passkey error: " + *error));
  }
  addPasskey_->setEnabled(!busy && !passkeyCurrentPassword_.empty());
  passkeyPasswordInput_->setEnabled(!busy);
  if (auto* input = passkeyPasswordInput_->findChild<QLineEdit*>();
      input && input->text() != qs(passkeyCurrentPassword_))
    input->setText(qs(passkeyCurrentPassword_));
  // Most recently used first; unreadable dates last, by identifier.
  auto passkeys = store_.accountPasskeys().passkeys();
  auto when = [](const AccountPasskeyCredentialSummary& p) {
    return UserFacingDateTimeFormatter::dateFromRFC3339(p.lastUsedAt ? p.lastUsedAt : std::optional(p.createdAt));
  };
  std::stable_sort(passkeys.begin(), passkeys.end(), [&](const auto& a, const auto& b) {
    const auto x = when(a), y = when(b);
    if (x && y && *x != *y) return *x > *y;
    if (x.has_value() != y.has_value()) return x.has_value();
    return a.id < b.id;
  });
  std::string key = std::to_string(busy);
  for (const auto& p : passkeys) key += "|" + p.id + p.displayName.value_or("") + p.createdAt;
  if (key == passkeysKey_) return;
  passkeysKey_ = key;
  clearLayout(passkeyList_);
  if (passkeys.empty()) {
    auto* empty = makeProfileCaption("No passkeys yet.", "settings-passkey-empty-state");
    empty->setAlignment(Qt::AlignCenter);
    empty->setMinimumHeight(54);
    passkeyList_->layout()->addWidget(empty);
    return;
  }
  for (const auto& passkey : passkeys) {
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    const std::string name = passkey.displayName ? std::string(text::trim(*passkey.displayName)) : "";
    if (!name.empty()) column->addWidget(new QLabel(qs(name)));
    column->addWidget(
        makeProfileCaption("Created " + userDate(passkey.createdAt, UserFacingDateTimeFormatter::Style::dateOnly)));
    auto* remove = makeProfileButton("", "trash", ProfileButtonLook::glass, "settings-remove-passkey-" + passkey.id);
    remove->setAccessibleName("Remove passkey");
    remove->setToolTip("Remove passkey");
    remove->setEnabled(!busy);
    connect(remove, &QPushButton::clicked, this, [this, id = passkey.id] {
      const bool hasPassword = !passkeyCurrentPassword_.empty();
      confirm("profile-passkey-removal-confirmation", "Remove passkey?",
              hasPassword ? "This passkey will no longer be available for sign-in."
                          : "Enter your current password in the Passkeys card before confirming removal.",
              "Remove Passkey",
              [this, id] {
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
    passkeyList_->layout()->addWidget(line);
  }
}

void AccountProfileSettingsView::refreshAlerts() {
  const auto& details = store_.accountProfileSettings().accountProfileDetails();
  alertsSection_->setSubtitle(details && !details->profile.currentEmailVerified
                                  ? std::optional<std::string>("Verify your email to receive security alerts.")
                                  : std::nullopt);
  const auto& notifications = store_.notifications();
  const auto status = notifications.systemNotificationAuthorizationStatus();
  const bool systemEnabled = notifications.systemNotificationsEnabled();
  const bool busy = store_.accountProfileSettings().isAccountProfileOperationBusy();
  const auto user = resolvedUser();
  std::string key = std::to_string(static_cast<int>(status)) + std::to_string(systemEnabled) +
                    std::to_string(notifications.isSystemNotificationAuthorizationBusy()) + std::to_string(busy) +
                    std::to_string(static_cast<int>(store_.telegramBinding().phase)) +
                    std::to_string(store_.accountDeviceServices().currentAccountDeviceID().has_value()) + (user ? user->email : "");
  if (details) {
    const auto& channels = details->profile.securityNotifications;
    key += std::to_string(static_cast<int>(channels.telegram.status)) + channels.telegram.recipientPreview.value_or("") +
           std::to_string(static_cast<int>(channels.webex.status)) + std::to_string(static_cast<int>(channels.teams.status));
  }
  if (key == alertsKey_) return;
  alertsKey_ = key;
  clearLayout(alertRows_);
  auto addRow = [this](SettingsChannelLogo logo, const std::string& name, const std::optional<std::string>& detail,
                       QWidget* control) {
    auto* line = new QWidget;
    auto* lineRow = new QHBoxLayout(line);
    lineRow->setContentsMargins(0, 4, 0, 4);
    lineRow->setSpacing(12);
    lineRow->addWidget(makeSettingsChannelLogo(logo));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(qs(name));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    texts->addWidget(title);
    if (detail && !detail->empty()) texts->addWidget(makeProfileCaption(*detail));
    lineRow->addLayout(texts, 1);
    lineRow->addWidget(control);
    line->ensurePolished();
    alertRows_->layout()->addWidget(line);
  };
  auto makeSwitch = [this](const std::string& label, const std::string& identifier, bool on, bool enabled,
                           std::function<void(bool)> change) {
    auto* toggle = new SettingsSwitch;
    toggle->setObjectName(qs(identifier));
    toggle->setAccessibleName(qs(label));
    toggle->setChecked(on);
    toggle->setEnabled(enabled);
    connect(toggle, &QCheckBox::clicked, this, [toggle, change = std::move(change)](bool value) {
      // The switch shows what the store reports, not what was clicked.
      toggle->setChecked(!value);
      change(value);
    });
    return toggle;
  };
  using Status = SystemNotificationAuthorizationStatus;
  addRow(SettingsChannelLogo::systemNotifications, "System Notifications",
         systemEnabled ? "Shows security alerts in macOS on this Mac" : "Requires permission in macOS Notifications",
         makeSwitch("Enable system security alerts", "profile-system-security-notifications", false,
                    status != Status::unavailable && !notifications.isSystemNotificationAuthorizationBusy(),
                    [](bool) {}));
  if (!details) return;
  const auto& channels = details->profile.securityNotifications;
  const bool telegramConnectedInSettings = store_.telegramBinding().phase == TelegramNotificationBindingPhase::connected;
  alertRows_->layout()->addWidget(makeSettingsRowDivider());
  std::string telegramDetail;
  QWidget* telegramControl = nullptr;
  switch (channels.telegram.status) {
    case AccountSecurityTelegramStatus::connected:
      telegramDetail = channels.telegram.recipientPreview.value_or("Security alerts enabled");
      telegramControl = makeSwitch("Enable Telegram security alerts", "profile-telegram-security-notifications", true,
                                   !busy, [this](bool on) {
                                     if (on) store_.accountProfileSettings().linkTelegramToAccountSecurity();
                                     else store_.accountProfileSettings().unlinkTelegramFromAccountSecurity();
                                   });
      break;
    case AccountSecurityTelegramStatus::notConnected:
      telegramDetail = telegramConnectedInSettings ? "Use the Telegram account already connected in Settings"
                                                   : "Connect Telegram in Settings, then enable security alerts here";
      if (telegramConnectedInSettings) {
        telegramControl = makeSwitch("Enable Telegram security alerts", "profile-telegram-security-notifications",
                                     false, !busy && store_.accountDeviceServices().currentAccountDeviceID().has_value(), [this](bool on) {
                                       if (on) store_.accountProfileSettings().linkTelegramToAccountSecurity();
                                       else store_.accountProfileSettings().unlinkTelegramFromAccountSecurity();
                                     });
      } else {
        auto* setUp = makeProfileButton("Set Up", "", ProfileButtonLook::glass, "profile-telegram-open-settings");
        connect(setUp, &QPushButton::clicked, this, [this] {
          store_.selection.set(AppStore::Selection::settings);
          reject();
        });
        telegramControl = setUp;
      }
      break;
    case AccountSecurityTelegramStatus::unavailable: {
      telegramDetail = "Telegram security alerts are unavailable on this server";
      auto* label = new QLabel("Unavailable");
      QPalette pal = label->palette();
      pal.setColor(QPalette::WindowText, systemColor(SystemColor::red, pal));
      label->setPalette(pal);
      telegramControl = label;
      break;
    }
  }
  addRow(SettingsChannelLogo::telegram, "Telegram", telegramDetail, telegramControl);
  auto relay = [&](ServerLifecycleNotificationChannel channel, const AccountSecurityRelayChannel& state,
                   const std::string& name, const std::string& identifier) {
    return makeSwitch("Enable " + name + " security alerts", identifier,
                      state.status == AccountSecurityRelayChannelStatus::enabled,
                      state.status != AccountSecurityRelayChannelStatus::unavailable && !busy,
                      [this, channel](bool on) { store_.accountProfileSettings().setAccountSecurityRelayNotificationsEnabled(channel, on); });
  };
  alertRows_->layout()->addWidget(makeSettingsRowDivider());
  addRow(SettingsChannelLogo::webex, "Webex", user ? std::optional(user->email) : std::nullopt,
         relay(ServerLifecycleNotificationChannel::webex, channels.webex, "Webex",
               "profile-webex-security-notifications"));
  if (channels.teams.status != AccountSecurityRelayChannelStatus::unavailable) {
    alertRows_->layout()->addWidget(makeSettingsRowDivider());
    auto* teams = relay(ServerLifecycleNotificationChannel::teams, channels.teams, "Teams",
                        "profile-teams-security-notifications");
    auto* holder = row({new SettingsInformationIcon("Sends alerts through the Teams workflow configured on the "
                                                    "account server",
                                                    "About Teams security alerts",
                                                    "profile-teams-security-notifications-info"),
                        teams},
                       6);
    addRow(SettingsChannelLogo::teams, "Teams", std::nullopt, holder);
  }
}

void AccountProfileSettingsView::refreshSessions() {
  const auto& sessions = store_.accountLoginSecurity().accountLoginSecuritySessions();
  const auto supported = store_.accountLoginSecurity().accountLoginSecurityIsSupported();
  const bool busy = store_.accountLoginSecurity().isAccountLoginSecurityBusy();
  const bool ready = store_.accountDeviceServices().accountDeviceConnectionState() == AccountDeviceConnectionState::ready;
  const auto& error = store_.accountLoginSecurity().accountLoginSecurityErrorMessage();
  sessionsRefresh_->setEnabled(!busy);
  sessionFilterMenu_->setText(symbolGlyph("line.3.horizontal.decrease") + "  " +
                              qs(std::string(LS::rawValue(sessionFilter_))));
  sessionFilterMenu_->setAccessibleDescription(qs(std::string(LS::rawValue(sessionFilter_))));
  for (auto* action : sessionFilterMenu_->menu()->actions())
    action->setChecked(action->text().toStdString() == LS::rawValue(sessionFilter_));
  std::string key = std::to_string(static_cast<int>(sessionFilter_)) + std::to_string(supported.value_or(2)) +
                    std::to_string(supported.has_value()) + std::to_string(busy) + std::to_string(ready) +
                    error.value_or("") + "|";
  for (const auto& s : sessions)
    key += s.id + std::to_string(static_cast<int>(s.state)) + std::to_string(s.current) + s.createdAt +
           s.platform.value_or("") + s.appVersion.value_or("") + s.deviceKind.value_or("") + ";";
  if (key == sessionsKey_) return;
  sessionsKey_ = key;
  clearLayout(sessionList_);
  auto* layout = static_cast<QVBoxLayout*>(sessionList_->layout());
  if (error && !error->empty()) {
    auto* line = new QLabel(qs(*error));
    line->setObjectName("profile-login-security-error");
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette pal = line->palette();
    pal.setColor(QPalette::WindowText, systemColor(SystemColor::red, pal));
    line->setPalette(pal);
    layout->addWidget(line);
  }
  if (supported == true) {
    const bool others = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) {
      return !s.current && s.state == AccountLoginSecuritySessionState::active;
    });
    auto* revokeOthers = makeProfileButton("Revoke Others", "", ProfileButtonLook::glass,
                                           "profile-login-security-revoke-others");
    revokeOthers->setEnabled(!busy && ready && others);
    connect(revokeOthers, &QPushButton::clicked, this, [this] {
      confirm("profile-revoke-others-confirmation", "Revoke every other session?",
              "This Mac stays signed in. Every other session will need to authenticate again.", "Revoke Other Sessions",
              [this] { store_.accountLoginSecurity().revokeOtherAccountLoginSecuritySessions(); });
    });
    auto* revokeAll = makeProfileButton("Sign Out Everywhere", "", ProfileButtonLook::glass,
                                        "profile-login-security-revoke-all");
    revokeAll->setEnabled(!busy && ready);
    connect(revokeAll, &QPushButton::clicked, this, [this] {
      confirm("profile-revoke-all-confirmation", "Sign out everywhere?",
              "All sessions, including this Mac, will be revoked immediately.", "Sign Out Everywhere",
              [this] { store_.accountLoginSecurity().revokeAllAccountLoginSecuritySessions(); });
    });
    for (auto* button : {revokeOthers, revokeAll}) {
      QPalette pal = button->palette();
      pal.setColor(QPalette::ButtonText, systemColor(SystemColor::red, pal));
      button->setPalette(pal);
    }
    layout->addWidget(row({revokeOthers, revokeAll}, 8, true));
  }
  const auto filtered = LS::filteredSessions(sessions, sessionFilter_);
  auto note = [&](const std::string& text) { layout->addWidget(makeProfileCaption(text, "profile-login-security-note")); };
  if (supported == false) note("Session controls are not available on this server version.");
  else if (sessions.empty())
    note(supported == true ? "Session history is not available yet." : "Account sessions will appear automatically.");
  else if (filtered.empty())
    note(sessionFilter_ == LS::SessionFilter::all      ? "No account sessions."
         : sessionFilter_ == LS::SessionFilter::active ? "No active sessions."
                                                       : "No revoked sessions.");
  else {
    const auto model = MacHardwareFamilyResolver::currentModelIdentifier();
    for (std::size_t i = 0; i < filtered.size() && i < LS::maximumSessionRows; ++i) {
      const auto& session = filtered[i];
      const bool active = session.state == AccountLoginSecuritySessionState::active;
      auto* line = new QWidget;
      line->setObjectName(qs("profile-login-security-session-row-" + session.id));
      auto* lineRow = new QHBoxLayout(line);
      lineRow->setContentsMargins(0, 7, 0, 7);
      lineRow->setSpacing(12);
      auto* symbol = new QLabel(symbolGlyph(LS::sessionSystemImageName(session, model)));
      symbol->setObjectName("profile-login-security-session-symbol");
      symbol->setProperty("systemImage", qs(LS::sessionSystemImageName(session, model)));
      symbol->setFixedWidth(26);
      QPalette symbolPalette = symbol->palette();
      symbolPalette.setColor(QPalette::WindowText,
                             active ? profileAccentColor(symbolPalette) : P::secondaryLabel(symbolPalette));
      symbol->setPalette(symbolPalette);
      lineRow->addWidget(symbol, 0, Qt::AlignTop);
      auto* column = new QVBoxLayout;
      column->setSpacing(4);
      auto* title = new QLabel(qs(LS::sessionTitle(session)));
      QFont bold = title->font();
      bold.setWeight(QFont::DemiBold);
      title->setFont(bold);
      QColor badgeColor = profileAccentColor(palette());
      if (!session.current) {
        badgeColor = session.state == AccountLoginSecuritySessionState::active    ? systemColor(SystemColor::green, palette())
                     : session.state == AccountLoginSecuritySessionState::revoked ? systemColor(SystemColor::red, palette())
                                                                                  : P::secondaryLabel(palette());
      }
      column->addWidget(row({title, badge(session.current ? "This Mac" : std::string(LS::stateName(session.state)),
                                          badgeColor)},
                            7));
      column->addWidget(makeProfileCaption(
          "Created " + userDate(session.createdAt, UserFacingDateTimeFormatter::Style::dateAndTime)));
      if (const auto where = LS::location(session.country, session.asn, session.ipPrefix))
        column->addWidget(makeProfileCaption(*where));
      lineRow->addLayout(column, 1);
      if (active && !session.current) {
        auto* revoke = makeProfileButton("Revoke", "", ProfileButtonLook::glass,
                                         "profile-login-security-revoke-" + session.id);
        revoke->setEnabled(!(busy || !ready));
        connect(revoke, &QPushButton::clicked, this, [this, id = session.id] {
          confirm("profile-revoke-session-confirmation", "Revoke this account session?",
                  "The selected device will need to authenticate again.", "Revoke Session",
                  [this, id] { store_.accountLoginSecurity().revokeAccountLoginSecuritySession(id); });
        });
        lineRow->addWidget(revoke, 0, Qt::AlignTop);
      }
      line->ensurePolished();
      layout->addWidget(line);
    }
  }
}

void AccountProfileSettingsView::refreshEvents() {
  const auto& events = store_.accountLoginSecurity().accountLoginSecurityEvents();
  const auto supported = store_.accountLoginSecurity().accountLoginSecurityIsSupported();
  std::string key = std::to_string(supported.has_value()) + "|";
  for (const auto& e : events) key += e.id + e.eventType + e.outcome + e.risk + e.createdAt + ";";
  if (key == eventsKey_) return;
  eventsKey_ = key;
  clearLayout(eventList_);
  auto* layout = eventList_->layout();
  std::size_t shown = 0;
  for (const auto& event : events) {
    if (!LS::shouldDisplayEvent(event)) continue;
    if (shown++ == LS::maximumEventRows) break;
    const bool elevated = event.risk == "elevated";
    auto* line = new QWidget;
    line->setObjectName(qs("profile-login-security-event-" + event.id));
    auto* lineRow = new QHBoxLayout(line);
    lineRow->setContentsMargins(0, 6, 0, 6);
    lineRow->setSpacing(12);
    auto* symbol = new QLabel(symbolGlyph(elevated ? "exclamationmark.shield" : "checkmark.shield"));
    symbol->setFixedWidth(26);
    QPalette pal = symbol->palette();
    pal.setColor(QPalette::WindowText, elevated ? systemColor(SystemColor::orange, pal) : P::secondaryLabel(pal));
    symbol->setPalette(pal);
    lineRow->addWidget(symbol, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* title = new QLabel(qs(LS::eventTitle(event.eventType)));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    auto* outcome = new QLabel(qs(LS::capitalizedWords(event.outcome)));
    QPalette outcomePalette = outcome->palette();
    outcomePalette.setColor(QPalette::WindowText, event.outcome == "succeeded"
                                                      ? systemColor(SystemColor::green, outcomePalette)
                                                      : systemColor(SystemColor::orange, outcomePalette));
    outcome->setPalette(outcomePalette);
    column->addWidget(row({title, outcome}, 7));
    column->addWidget(makeProfileCaption(LS::eventMetadata(event)));
    lineRow->addLayout(column, 1);
    lineRow->addWidget(makeProfileCaption(userDate(event.createdAt, UserFacingDateTimeFormatter::Style::dateAndTime)),
                       0, Qt::AlignTop);
    line->ensurePolished();
    layout->addWidget(line);
  }
  if (shown == 0)
    layout->addWidget(makeProfileCaption(supported ? "No notable security events."
                                                   : "Security events will appear automatically.",
                                         "profile-login-security-events-note"));
}

// ---- Photo, dialogs, support ------------------------------------------------------------------------

void AccountProfileSettingsView::chooseProfilePhoto() {
  const bool busy = store_.accountProfileSettings().isAccountProfilePhotoPreparing() || store_.accountProfileSettings().isAccountProfilePhotoLoading() ||
                    store_.accountProfileSettings().isAccountProfileOperationBusy();
  if (busy) return;
  const auto identity = store_.accountProfileSettings().currentAccountProfilePhotoIdentityForAction();
  if (!identity) return;
  QFileDialog dialog(this, "Choose Profile Photo");
  dialog.setObjectName("profile-photo-open-panel");
  dialog.setLabelText(QFileDialog::Accept, "Choose");
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter("Images (*.png *.jpg *.jpeg *.heic *.gif *.bmp *.tif *.tiff *.webp)");
  dialog.setToolTip("Choose an image. Velmora will resize it and remove metadata.");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  choosePhotoFile(dialog.selectedFiles().front().toStdString(), *identity);
}

void AccountProfileSettingsView::choosePhotoFile(const std::string& path, const AccountProfilePhotoIdentity& identity) {
  // Signed out, another account or a new session meanwhile: nothing happens.
  const auto now = store_.accountProfileSettings().currentAccountProfilePhotoIdentityForAction();
  if (!now || *now != identity) return;
  store_.accountProfileSettings().prepareAndUpdateAccountProfilePhoto(std::filesystem::path(path), identity);
}

void AccountProfileSettingsView::requestPhotoRemoval() {
  const bool busy = store_.accountProfileSettings().isAccountProfilePhotoPreparing() || store_.accountProfileSettings().isAccountProfilePhotoLoading() ||
                    store_.accountProfileSettings().isAccountProfileOperationBusy();
  if (busy || !store_.accountProfileSettings().hasAccountProfilePhoto()) return;
  const auto identity = store_.accountProfileSettings().currentAccountProfilePhotoIdentityForAction();
  if (!identity) return;
  photoRemovalIdentity_ = identity;
  confirm("profile-photo-removal-confirmation", "Remove your profile photo?",
          "Your initials will be shown on every signed-in device.", "Remove Photo",
          [this] {
            if (photoRemovalIdentity_) store_.accountProfileSettings().deleteAccountProfilePhoto(*photoRemovalIdentity_);
            photoRemovalIdentity_.reset();
          },
          [this] { photoRemovalIdentity_.reset(); });
}

void AccountProfileSettingsView::confirm(const QString& objectName, const QString& title, const QString& message,
                                         const QString& action, std::function<void()> run,
                                         std::function<void()> cancel, bool enabled) {
  if (dialog_) dialog_->reject();
  auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, this);
  box->setObjectName(objectName);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* destructive = box->addButton(action, QMessageBox::DestructiveRole);
  destructive->setObjectName(objectName + "-confirm");
  destructive->setEnabled(enabled);
  auto* cancelButton = box->addButton(QMessageBox::Cancel);
  cancelButton->setObjectName(objectName + "-cancel");
  box->setDefaultButton(cancelButton);
  connect(box, &QMessageBox::buttonClicked, this,
          [destructive, run = std::move(run), cancel = std::move(cancel)](QAbstractButton* clicked) {
            if (clicked == destructive) run();
            else if (cancel) cancel();
          });
  dialog_ = box;
  box->open();
}

void AccountProfileSettingsView::presentSupport() {
  if (!store_.accountAuthState().isAuthenticated() || (support_ && support_->isVisible())) return;
  // Each presentation starts a new draft bound to the account signed in now.
  delete support_;
  support_ = new AccountSupportView(store_, this);
  support_->open();
}

}  // namespace velmora::mac
