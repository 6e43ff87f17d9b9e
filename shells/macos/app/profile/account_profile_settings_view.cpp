// The sheet itself: its frame and header, the pane selector, the loading and failure cards, the
// reads of the store both panes share, the refresh that drives every section, the pending-request
// refresh loop, the confirmations and the nested support form.

#include "profile/account_profile_settings_view.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "pages.hpp"
#include "profile/account_support_view.hpp"
#include "profile/profile_components.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

}  // namespace

// Puts the modal account dialog together and keeps its widgets in step with AppStore. The load
// calls ask the store for data, and refresh() reads back whatever it holds and hands it to the
// header, the hero and the sections. selectPane() builds the second pane on first use; until then
// a null securityPane_ tells refresh() and refreshBody() to leave that pane's widgets alone.
// selectedPane_ and the pending requests together decide whether the three-second timer runs.
// done() sets closing_, after which refresh() returns at once.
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
  // The background is outside the layout, so it is placed by hand. Its size repeats the fixed
  // window size, and the two must change together.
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
  hero_ = new ProfileIdentityHero(buildPhotoControl());
  column->addWidget(hero_);

  auto* selector = new QWidget;
  auto* paneRow = new QHBoxLayout(selector);
  paneRow->setContentsMargins(0, 0, 0, 0);
  paneRow->setSpacing(8);
  accountPaneButton_ = makeProfileButton("Account", "person.crop.circle", ProfileButtonLook::compact,
                                         "profile-pane-account");
  securityPaneButton_ = makeProfileButton("Security", "lock.shield", ProfileButtonLook::compact,
                                          "profile-pane-security");
  // No button group links the two, so a click can leave both checked or uncheck the current one.
  // refreshPaneButtons() brings them back in line with selectedPane_.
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
  // Without this the scroll area would cover the background drawn behind it.
  scroll->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* content = new QWidget;
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(0, 0, 0, 2);
  contentColumn->setSpacing(16);
  // Sits above the stack, so an error shows whichever pane is selected.
  inlineError_ = new ProfileInlineError;
  inlineError_->hide();
  contentColumn->addWidget(inlineError_);
  panes_ = new QStackedWidget;
  // The Security pane is built when first shown: the sheet opens on the Account pane, and
  // building and styling every section up front doubled the time to open it.
  panes_->addWidget(buildAccountPane());
  contentColumn->addWidget(panes_);
  contentColumn->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
  root->addWidget(workspace, 1);

  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusChanged(now); });
  // Only the interval is set here; refreshPendingRefreshLoop() starts and stops the timer.
  pendingRefreshTimer_.setInterval(3000);
  connect(&pendingRefreshTimer_, &QTimer::timeout, this, [this] {
    // Each tick asks the store, which refreshes only while no profile operation runs.
    if (selectedPane_ == AccountProfilePane::security && !pendingRequests().empty())
      store_.accountProfileSettings().refreshAccountSecurityRequests();
  });

  // Appearance: the fields show what the signed-in profile holds before the loads start.
  personal_.synchronize(resolvedUser());
  // Both values are recorded before the first refresh(), so that what is already held does not
  // count as a change. Anything the loads bring in afterwards differs from them and is picked up
  // there.
  lastDetailsUser_ = detailsUser();
  lastPhotoIdentity_ = store_.accountProfileSettings().accountProfilePhotoIdentity();
  loadAccountState();
  refresh();
}

// Qt drops this object's connections by itself only in the QObject destructor, after the members
// of this class are gone. Destroying child widgets can move the focus before that, and the
// focusChanged handler would then run on a half-destroyed dialog.
AccountProfileSettingsView::~AccountProfileSettingsView() { disconnect(qApp, nullptr, this, nullptr); }

// The close button, Escape and closing the window all arrive here through reject(). closing_ is
// set before the clean-up, so if one of these calls leads back to done(), the clean-up is not
// repeated, and a refresh() triggered meanwhile touches no widget.
void AccountProfileSettingsView::done(int result) {
  if (!closing_) {
    closing_ = true;
    pendingRefreshTimer_.stop();
    if (support_) support_->close();
    // Closing the sheet stops a photo still being prepared.
    store_.accountProfileSettings().cancelAccountProfilePhotoPreparation();
    store_.accountProfileSettings().isAccountProfileSettingsPresented.set(false);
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
  // The radius is half of the 36 pixel label, which makes it a circle. The colour goes in twice,
  // by name for the glyph and as separate components for the fill, because rgba() needs them to
  // add the 0.12 opacity.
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
  // An equal minimum and maximum make the bar show activity without a percentage, as the length of
  // an operation is not known.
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

// Returns a new card on each call, since a widget can have only one parent. refreshBody() decides
// when a loading card is visible.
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

// The Retry button is also stored in retryButtons_, through which refreshBody() enables or
// disables it. The list holds plain pointers and is not pruned here, so a card has to live as long
// as the dialog keeps refreshing.
QWidget* AccountProfileSettingsView::makeFailureCard() {
  auto* card = new ProfileSettingsSection("Profile unavailable",
                                          "The latest profile and security details could not be loaded",
                                          P::secondaryLabel(palette()), "exclamationmark.triangle.fill");
  card->setObjectName("profile-failure");
  auto* retry = makeProfileButton("Retry", "", ProfileButtonLook::prominent, "profile-security-retry");
  connect(retry, &QPushButton::clicked, this, [this] { loadAccountState(); });
  retryButtons_.push_back(retry);
  card->content()->addWidget(profileRow({retry}, 0, true));
  return card;
}

// ---- Derived values ---------------------------------------------------------------------------------

void AccountProfileSettingsView::loadAccountState() {
  // Used for the first load and for Retry. Passkeys and sessions are requested even while the
  // Security pane is not built, so selectPane() can fill it from whatever has arrived by then.
  store_.accountProfileSettings().loadAccountProfileDetails();
  store_.accountPasskeys().loadPasskeys();
  store_.accountLoginSecurity().loadAccountLoginSecurity();
}

// Answers from the loaded details alone and is empty until they arrive. refresh() compares this
// value to notice a changed record, so it must not fall back to the signed-in profile as
// resolvedUser() does.
std::optional<AccountUser> AccountProfileSettingsView::detailsUser() const {
  const auto& details = store_.accountProfileSettings().accountProfileDetails();
  return details ? std::optional(details->profile.user) : std::nullopt;
}

// Prefers the loaded details and falls back to the signed-in profile, which lets the fields show a
// name before the details arrive.
std::optional<AccountUser> AccountProfileSettingsView::resolvedUser() const {
  if (const auto& details = store_.accountProfileSettings().accountProfileDetails()) return details->profile.user;
  if (const auto profile = store_.accountProfileSettings().accountProfile()) return profile->user;
  return std::nullopt;
}

AccountProfileBodyPresentation AccountProfileSettingsView::bodyPresentation() const {
  const auto& profile = store_.accountProfileSettings();
  return AccountProfilePresentationPolicy::bodyPresentation(
      profile.accountProfileDetails().has_value(),
      profile.accountProfileOperationState() == AccountProfileOperationState::loading);
}

// Returns copies in the order of the details, leaving out requests that are no longer pending.
// Without loaded details the result is empty, so callers need no separate test.
std::vector<AccountSecurityRequest> AccountProfileSettingsView::pendingRequests() const {
  std::vector<AccountSecurityRequest> pending;
  if (const auto& details = store_.accountProfileSettings().accountProfileDetails())
    for (const auto& request : details->pendingSecurityRequests)
      if (request.isPending()) pending.push_back(request);
  return pending;
}

// Two pending requests a and b on the Security pane give "security:a,b"; none gives "security:".
// The pane prefix means the text is never empty, and refreshPendingRefreshLoop() reads a final
// colon as nothing pending.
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

// selectedPane_ is set first because the refresh calls below read it. The stack index relies on
// the order of insertion: Account is added in the constructor as 0, and Security is added here as
// 1 before it is selected.
void AccountProfileSettingsView::selectPane(AccountProfilePane pane) {
  selectedPane_ = pane;
  if (pane == AccountProfilePane::security && !securityPane_) {
    // The member must be assigned before refresh(), which skips the security sections while it is
    // null and would leave the new pane unfilled.
    securityPane_ = buildSecurityPane();
    panes_->addWidget(securityPane_);
    refresh();
  }
  // Needed even if the pane did not change: clicking the current button unchecks it, and this
  // checks it again.
  refreshPaneButtons();
  panes_->setCurrentIndex(pane == AccountProfilePane::account ? 0 : 1);
  refreshPendingRefreshLoop();
}

// ---- Refresh ----------------------------------------------------------------------------------------

void AccountProfileSettingsView::refresh() {
  if (closing_) return;
  // A changed user record refills the names unless that would throw away unsaved edits.
  if (auto user = detailsUser(); user != lastDetailsUser_) {
    lastDetailsUser_ = user;
    personal_.accountUserChanged(user);
  }
  // A new photo identity abandons a pending removal.
  if (store_.accountProfileSettings().accountProfilePhotoIdentity() != lastPhotoIdentity_) {
    lastPhotoIdentity_ = store_.accountProfileSettings().accountProfilePhotoIdentity();
    photoRemovalIdentity_.reset();
    // dialog_ holds whichever confirmation was opened last, so the object name is checked. Only
    // the photo removal question is dropped; one about sessions stays open.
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
  // These methods use widgets that buildSecurityPane() creates, so they must not run before it
  // has.
  if (securityPane_) {
    refreshCredentials();
    refreshPending();
    refreshPasskeys();
    refreshAlerts();
    refreshSessions();
    refreshEvents();
  }
  // Comes after the sections because new details may have added or settled requests, which changes
  // whether the timer should run.
  refreshPendingRefreshLoop();
  if (support_) support_->refresh();
}

// Counts the pending requests afresh: two give "Security  (2)", none gives no suffix. The checked
// states are set before the loop below, which picks the text colour from them.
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

// Visibility follows a single value from bodyPresentation(), so loading, failure and details do
// not show together on the Account pane.
void AccountProfileSettingsView::refreshBody() {
  const auto body = bodyPresentation();
  accountLoading_->setVisible(body == AccountProfileBodyPresentation::loading);
  accountFailure_->setVisible(body == AccountProfileBodyPresentation::failure);
  personalSection_->setVisible(body == AccountProfileBodyPresentation::details);
  if (securityPane_) {
    securityLoading_->setVisible(body == AccountProfileBodyPresentation::loading);
    securityFailure_->setVisible(body == AccountProfileBodyPresentation::failure);
    const bool details = body == AccountProfileBodyPresentation::details;
    credentialRow_->setVisible(details);
    // Unlike its neighbours, this row is also shown while loading and is hidden only on failure.
    servicesRow_->setVisible(body != AccountProfileBodyPresentation::failure);
    alertsSection_->setVisible(details);
    sessionsSection_->setVisible(details);
    eventsSection_->setVisible(details);
  }
  const bool canRetry =
      store_.accountAuthState().isAuthenticated() && !store_.accountProfileSettings().isAccountProfileOperationBusy();
  for (auto* retry : retryButtons_) retry->setEnabled(canRetry);
  logout_->setEnabled(!store_.accountSession().isAccountAuthBusy() && !store_.accountProfileSettings().isAccountProfileOperationBusy());
}

void AccountProfileSettingsView::refreshPendingRefreshLoop() {
  // Keyed on the pane and the pending ids: any change waits its three seconds again.
  const auto identity = pendingSecurityRequestRefreshIdentity();
  // Without this return, each refresh() would restart the countdown, and refreshes less than three
  // seconds apart would keep it from ever firing. An unchanged "security:a" keeps its running
  // timer, and "security:" has nothing to wait for. A change to "security:a,b" goes on and starts
  // again. "account:a" goes on as well, but the pane test below leaves the timer stopped.
  if (identity == pendingRefreshIdentity_ && (pendingRefreshTimer_.isActive() || identity.back() == ':')) return;
  pendingRefreshIdentity_ = identity;
  pendingRefreshTimer_.stop();
  if (selectedPane_ == AccountProfilePane::security && !pendingRequests().empty()) pendingRefreshTimer_.start();
}

// ---- Dialogs, support -------------------------------------------------------------------------------

void AccountProfileSettingsView::confirm(const QString& objectName, const QString& title, const QString& message,
                                         const QString& action, std::function<void()> run,
                                         std::function<void()> cancel, bool enabled) {
  // One confirmation is open at a time. Rejecting the old box from code clicks no button, so
  // neither of its callbacks runs.
  if (dialog_) dialog_->reject();
  auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, this);
  box->setObjectName(objectName);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* destructive = box->addButton(action, QMessageBox::DestructiveRole);
  destructive->setObjectName(objectName + "-confirm");
  destructive->setEnabled(enabled);
  auto* cancelButton = box->addButton(QMessageBox::Cancel);
  cancelButton->setObjectName(objectName + "-cancel");
  // Return then picks Cancel, so the destructive action needs a deliberate choice.
  box->setDefaultButton(cancelButton);
  // The callbacks are moved into the connection, so they last as long as the box and not just for
  // this call. run is called without a test and must be set; cancel may be empty.
  connect(box, &QMessageBox::buttonClicked, this,
          [destructive, run = std::move(run), cancel = std::move(cancel)](QAbstractButton* clicked) {
            if (clicked == destructive) run();
            else if (cancel) cancel();
          });
  dialog_ = box;
  // open() returns at once, so the answer arrives through buttonClicked and the sheet can go on
  // refreshing behind the box.
  box->open();
}

// Does nothing when signed out or while a form is visible, so an open draft is not thrown away.
// Past this test support_ is either null, which delete accepts, or a form no longer on screen.
void AccountProfileSettingsView::presentSupport() {
  if (!store_.accountAuthState().isAuthenticated() || (support_ && support_->isVisible())) return;
  // Each presentation starts a new draft bound to the account signed in now.
  delete support_;
  support_ = new AccountSupportView(store_, this);
  support_->open();
}


}  // namespace velmora::mac
