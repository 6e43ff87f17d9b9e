/*
 * Builds the settings window: a sidebar of destinations on the left and, on the right, one page
 * for the selected destination. A page is not updated in place. rebuildPage() takes comparable
 * snapshots of the store and the controllers, builds the page and keeps the snapshots, and
 * refresh() and controllersWillChange() build again when a fresh snapshot differs. User input goes
 * the other way: the closures in the rows write to the store or a controller, and the page follows
 * with a later comparison. The store arrives with the first refresh(), and before that only the
 * sidebar exists.
 */
#include "settings_view.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <array>
#include <filesystem>

#include "appearance_bridge.hpp"
#include "ide_config/stored_switches.hpp"
#include "overview/overview_resource_totals.hpp"
#include "overview_controls.hpp"
#include "preferences/appearance_preferences.hpp"
#include "server_settings/server_start_memory_preference.hpp"
#include "shell/main_content.hpp"
#include "workspace_client/project_switch_preferences.hpp"
#include "settings_components.hpp"
#include "settings_webex_commands.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;
namespace N = NotificationsSettingsPresentation;
using Status = SystemNotificationAuthorizationStatus;

// The relay setter takes the channel as a plain int, so the enumerators are converted once here
// and shared by the Webex and Teams rows.
constexpr int kWebexChannel = static_cast<int>(ServerLifecycleNotificationChannel::webex);
constexpr int kTeamsChannel = static_cast<int>(ServerLifecycleNotificationChannel::teams);

// Maps the presentation's tone to the component's tone, one to one. The switch has no default, so
// a compiler that checks enum switches can point out a tone added later; the return after it
// covers a value outside the enumerators.
SettingsTone tone(N::Tone tone) {
  switch (tone) {
    case N::Tone::green: return SettingsTone::green;
    case N::Tone::orange: return SettingsTone::orange;
    case N::Tone::red: return SettingsTone::red;
    case N::Tone::secondary: return SettingsTone::secondary;
  }
  return SettingsTone::secondary;
}

// Gives a group's header the 16 point inset on all sides. The layout reparents `content` to the
// new holder, so the caller hands it over and passes on only the holder.
QWidget* header(QWidget* content) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(16, 16, 16, 16);
  line->addWidget(content);
  return holder;
}

// Installs a horizontal layout without margins on `holder`. The holder must not have a layout yet,
// because Qt refuses a second one. Outer insets come from whatever wraps the holder, such as
// header().
QHBoxLayout* row(QWidget* holder, int spacing) {
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  return line;
}

// A small wrapping label. The font is scaled from the label's own, so 13 points become 11.05 and a
// larger base font gives a larger footnote. Font and palette are copies: both have to be set back
// on the label to take effect.
QLabel* footnote(const std::string& text, const QColor& color, const std::string& identifier) {
  auto* label = new QLabel(qs(text));
  label->setObjectName(qs(identifier));
  label->setWordWrap(true);
  label->setToolTip(qs(text));
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

// A text that sets one Boolean preference, written only when it changes.
void setStoredPreference(AppStore& store, Published<bool>& value, const std::string& key, bool on) {
  // An equal value ends here, before both steps, so a repeated press neither publishes a change
  // nor touches the stored defaults.
  if (value() == on) return;
  value.set(on);
  store.userDefaults().set(key, UserDefaults::Value(on));
}

}  // namespace

// Reveals the nearest existing directory. A missing folder gives way to its parent until one
// exists: if /a/b/c and /a/b are missing, /a is revealed. A path that names a file ends at the
// directory holding it. The walk stops at the root or at a path with no parent, so it cannot run
// forever.
void revealLoginItemsFolder(const std::string& folder) {
  // With the error code passed in, is_directory reports a missing or unreadable path as false
  // instead of throwing, which the loop treats as one more level to climb.
  std::error_code error;
  std::filesystem::path shown(folder);
  while (shown.has_parent_path() && shown != shown.root_path() && !std::filesystem::is_directory(shown, error))
    shown = shown.parent_path();
  OverviewWorkspace::shared().revealFolder(QString::fromStdString(shown.string()));
}

// Sends both controllers' announcements into the single `changes` signal, so a subscriber learns
// that something changes but not what. Call it after the controllers are set: a null one is
// skipped and stays unconnected. The assignment replaces a handler that was there before.
void SettingsEnvironment::connect() {
  // The closure holds its own copy of `changes` and not `this`, so the handlers stored in the
  // controllers do not refer back to this object.
  const auto announce = [changes = changes] { changes->send(); };
  if (launchAtLogin) launchAtLogin->objectWillChange = announce;
  if (spotlight) spotlight->objectWillChange = announce;
}

// Builds the sidebar and an empty holder for the page; no page is made, since store_ is still
// null. The environment may be null. It is kept as a pointer and read again on later builds, so it
// has to outlive the view.
SettingsView::SettingsView(QWidget* parent, const SettingsEnvironment* environment)
    : WorkspacePage(parent), environment_(environment) {
  setObjectName("page-settings");
  if (environment_) controllerChanges_ = environment_->changes->subscribe([this] { controllersWillChange(); });
  auto* split = new QHBoxLayout(this);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);
  auto* sidebar = new QWidget;
  sidebar->setObjectName("settings-sidebar");
  // The fixed 180 less the two side margins of 10 leaves 160 for each entry, and the expanding
  // size policy below makes an entry fill it, so a press beside the text also counts.
  sidebar->setFixedWidth(180);
  auto* entries = new QVBoxLayout(sidebar);
  entries->setContentsMargins(10, 12, 10, 12);
  entries->setSpacing(2);
  sidebar_ = new QButtonGroup(this);
  sidebar_->setExclusive(true);
  for (const auto destination : allSettingsDestinations()) {
    const auto shown = presentation(destination);
    auto* entry = new QPushButton;
    entry->setObjectName(qs(shown.accessibilityIdentifier));
    entry->setText(symbolGlyph(shown.systemImage) + QStringLiteral("   ") + qs(shown.title));
    entry->setAccessibleName(qs(shown.title));
    entry->setCheckable(true);
    entry->setFlat(true);
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    entry->setMinimumHeight(28);
    entry->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 4px 10px; border: none; "
                                        "border-radius: 6px; } QPushButton:checked { background: palette(highlight); "
                                        "color: palette(highlighted-text); }"));
    entry->setChecked(destination == selected_);
    // The destination's enum value is the button's id. select() finds the button by this id and
    // the click handler casts the id back, so both directions depend on it.
    sidebar_->addButton(entry, static_cast<int>(destination));
    entries->addWidget(entry);
  }
  // The stretch takes the spare height and keeps the entries together at the top.
  entries->addStretch(1);
  // idClicked is sent for a user's click, not for setChecked(). That is why select() can check the
  // entry itself without calling itself again.
  QObject::connect(sidebar_, &QButtonGroup::idClicked, this,
                   [this](int id) { select(static_cast<SettingsDestination>(id)); });
  split->addWidget(sidebar, 0);
  auto* divider = new QFrame;
  divider->setFixedWidth(1);
  // A plain widget does not paint its Window colour unless auto fill is on; without this the one
  // point line would not show the separator colour.
  divider->setAutoFillBackground(true);
  QPalette palette = divider->palette();
  palette.setColor(QPalette::Window, P::separator(palette));
  divider->setPalette(palette);
  split->addWidget(divider, 0);
  auto* holder = new QWidget;
  pageLayout_ = new QVBoxLayout(holder);
  pageLayout_->setContentsMargins(0, 0, 0, 0);
  // Only this holder has a stretch factor above 0, so all extra width goes to the page while
  // sidebar and divider keep their fixed widths.
  split->addWidget(holder, 1);
}

// The login item can be changed outside the application, so it is read again each time the view is
// shown. If the controller announces a difference, the page catches up through
// controllersWillChange().
void SettingsView::showEvent(QShowEvent* event) {
  WorkspacePage::showEvent(event);
  // The General page shows the system's current login item.
  if (environment_ && environment_->launchAtLogin) environment_->launchAtLogin->refresh();
}

// Copies by value what the General and Performance pages show of the controllers, so that two
// moments can be compared with !=. A missing environment or controller leaves its fields at their
// defaults. A controller value that a page shows has to be in here, or a change to it would not
// cause a rebuild.
SettingsView::ControllerInputs SettingsView::controllerInputs() const {
  ControllerInputs inputs;
  if (!environment_) return inputs;
  if (const auto* login = environment_->launchAtLogin) {
    inputs.loginHasService = login->hasService();
    inputs.loginIsEnabled = login->isEnabled();
    inputs.loginStatus = login->serviceStatus();
    inputs.loginError = login->errorMessage();
    inputs.loginMessage = login->statusMessage();
  }
  if (const auto& spotlight = environment_->spotlight) {
    // Tells a missing controller from one whose switches are all off; performancePage() disables
    // both rows when this is not set.
    inputs.spotlightPresent = true;
    inputs.isDisabled = spotlight->isDisabled();
    inputs.projectExclusionsEnabled = spotlight->projectExclusionsEnabled();
    inputs.isBusy = spotlight->isBusy();
    inputs.isAvailable = spotlight->isAvailable();
    inputs.projectExclusionsAreAvailable = spotlight->projectExclusionsAreAvailable();
    inputs.spotlightMessage = spotlight->statusMessage();
  }
  return inputs;
}

void SettingsView::controllersWillChange() {
  // Announced before the change: compared once the current event is done, several at once.
  if (controllerCheckPending_) return;
  controllerCheckPending_ = true;
  // `this` is the timer's context object, so Qt drops the call if the view is destroyed before the
  // event loop gets to it.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the comparison, so an announcement made while the page is being rebuilt
    // schedules a check of its own and is not swallowed.
    controllerCheckPending_ = false;
    // builtControllers_ is set only while General or Performance is shown. On the other pages, and
    // before the first build, an announcement ends here without any work.
    if (store_ && builtControllers_ && *builtControllers_ != controllerInputs()) rebuildPage();
  });
}

// Serves sidebar clicks as well as calls from code, which is why it checks the entry itself. The
// order matters: remember the destination, ask for fresh data, then build the page.
void SettingsView::select(SettingsDestination destination) {
  if (auto* entry = sidebar_->button(static_cast<int>(destination))) entry->setChecked(true);
  // The selected destination alone is not enough to stop: builtDestination_ is empty until a page
  // has been built, and until then selecting the initial destination must still go on.
  if (destination == selected_ && builtDestination_) return;
  selected_ = destination;
  // Without a store there is nothing to build from. The choice is kept in selected_, and the first
  // refresh() builds that page.
  if (!store_) return;
  if (destination == SettingsDestination::notifications) {
    // Shown: the permission first, then the account's relay channels.
    store_->notifications().refreshSystemNotificationAuthorization();
    // The profile is loaded only for a signed-in account and only when no profile operation is
    // running, so going back and forth between pages does not stack up loads.
    if (store_->accountAuthState().isAuthenticated() && !store_->account().isAccountProfileOperationBusy())
      store_->account().loadAccountProfileDetails();
  }
  // Builds from the state as it is now, without waiting for the requests above. Results that
  // arrive later show up when refresh() finds the inputs changed.
  rebuildPage();
}

// The comparable snapshot for the Notifications page, which draws from it and not from the store.
// A value newly shown on that page belongs in here too; otherwise refresh() would not notice that
// it changed.
SettingsView::NotificationsInputs SettingsView::notificationsInputs(const AppStore& store) {
  const auto& n = store.notifications();
  NotificationsInputs inputs;
  inputs.telegramBinding = store.telegramBinding();
  inputs.isTelegramBindingBusy = store.isTelegramBindingBusy();
  inputs.authorizationStatus = n.systemNotificationAuthorizationStatus();
  inputs.systemNotificationsEnabled = n.systemNotificationsEnabled();
  inputs.systemLifecycleNotificationsEnabled = n.systemLifecycleNotificationsEnabled();
  inputs.isSystemNotificationAuthorizationBusy = n.isSystemNotificationAuthorizationBusy();
  inputs.appliesNotificationsByDefault = store.idePreferences().automaticallyAppliesNotificationDeliveryForNewIDEs();
  inputs.appliesDetailedMessagesByDefault = store.idePreferences().automaticallyAppliesDetailedMessagesForNewIDEs();
  // The account's profile and its relay channels are not read by this build yet: no address and no
  // provider status, so the Webex and Teams switches follow the local preferences alone.
  return inputs;
}

// The first call supplies the store and builds the page; later calls rebuild only on a difference.
// The store is kept by address, and the closures in the page refer to it as well, so it must
// outlive the view.
void SettingsView::refresh(AppStore& store) {
  const bool first = store_ == nullptr;
  store_ = &store;
  if (first) {
    rebuildPage();
    return;
  }
  // Each kind of page is compared with its own snapshot. Notifications looks at builtInputs_
  // alone. The others look at all preferences, so a change to a preference of another page also
  // rebuilds the current one, and then at the controllers if the page uses them.
  if (selected_ == SettingsDestination::notifications
          ? builtInputs_ != notificationsInputs(store)
          : builtPreferences_ != preferenceInputs(store) || (builtControllers_ && *builtControllers_ != controllerInputs()))
    rebuildPage();
}

// The values behind the switches and pickers of the pages other than Notifications, as plain ints.
// The position gives each its meaning, but nothing reads them singly: two lists from this function
// are only compared as a whole. A new row needs its value added here. For running updates only
// "some or none" counts, so going from one updating project to two causes no rebuild, while going
// from one to none does.
std::vector<int> SettingsView::preferenceInputs(const AppStore& store) {
  return {store.isMainWindowAlwaysOnTop(),
          static_cast<int>(store.applicationAppearanceMode()),
          store.showsProjectImportButton(),
          store.showsOverviewLightningSwitch(),
          store.showsOverviewDetailedMetrics(),
          static_cast<int>(store.overviewResourceTotalsMode()),
          store.idePreferences().automaticallyAppliesPowerSaveModeForNewIDEs(),
          store.lightweightIDE().usesLightweightIDEByDefault(),
          !store.lightweightIDE().lightweightIDEUpdatingProjectKeys().empty(),
          store.forceCloseIDEOnTimeout(),
          store.buildAccelerator().usesBuildAcceleratorByDefault(),
          !store.buildAccelerator().buildAcceleratorUpdatingProjectKeys().empty(),
          store.automaticallyAppliesLightweightMode(),
          store.fastServerMode().automaticallyAppliesFastServerMode(),
          store.minimalUITheme().usesMinimalUIThemeByDefault(),
          store.blockServerStartOnLowMemory(),
          store.showsCodexOverviewShortcuts(),
          store.showsCodexAutomationThreads()};
}

// Replaces the page with a new one for selected_. store_ must be set. The snapshots are filled
// before the switch because the page methods read them, and generalPage() and performancePage()
// dereference builtControllers_ without a check.
void SettingsView::rebuildPage() {
  if (page_) {
    // Out of the tree at once; deleted later, since the press that asked for this may be inside it.
    pageLayout_->removeWidget(page_);
    // Hidden before it loses its parent, because a widget without a parent counts as a window of
    // its own.
    page_->hide();
    page_->setParent(nullptr);
    page_->deleteLater();
  }
  const auto shown = presentation(selected_);
  QWidget* content = nullptr;
  // Both are emptied first, so a snapshot left from the previous destination cannot trigger
  // rebuilds of a page that does not use it.
  builtInputs_.reset();
  builtControllers_.reset();
  builtPreferences_ = preferenceInputs(*store_);
  if (selected_ == SettingsDestination::general || selected_ == SettingsDestination::performance)
    builtControllers_ = controllerInputs();
  switch (selected_) {
    case SettingsDestination::notifications:
      builtInputs_ = notificationsInputs(*store_);
      content = notificationsPage(*builtInputs_);
      break;
    case SettingsDestination::general: content = generalPage(); break;
    case SettingsDestination::appearance: content = appearancePage(); break;
    case SettingsDestination::workspace: content = workspacePage(); break;
    case SettingsDestination::performance: content = performancePage(); break;
    case SettingsDestination::aiTools: content = aiToolsPage(); break;
  }
  page_ = makeSettingsPage(shown.title, shown.pageIdentifier, content);
  pageLayout_->addWidget(page_);
  // At once, not on the layout's next turn: the old page is gone already.
  page_->show();
  // Set last, once the page is in place; from here on select() ignores a repeated choice of the
  // same destination.
  builtDestination_ = selected_;
}

// Builds the groups from `in`, while the closures act on the store. `in` refers to builtInputs_,
// which the next rebuildPage() empties, so a closure must not hold on to it; they capture the
// store or the view instead.
QWidget* SettingsView::notificationsPage(const NotificationsInputs& in) {
  AppStore& store = *store_;
  auto* groups = new QWidget;
  auto* column = new QVBoxLayout(groups);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);

  // 1. The defaults newly discovered instances take.
  auto* defaults = new SettingsGroup(std::string("Notification Defaults"));
  // The row's fields are given by position, in the order of SettingsToggleRowSpec. After the label
  // come isOn, isEnabled and isBusy, so `true, false` here means enabled and not busy. These are
  // neighbouring bools: swapping two of them would still compile.
  defaults->add(makeSettingsToggleRow(
      {"Use notifications by default", std::string("Applied to newly discovered instances."), std::nullopt, "",
       in.appliesNotificationsByDefault, true, false, "settings-automatically-apply-notifications-for-new-ides",
       [&store](bool on) {
         setStoredPreference(store, store.idePreferences().automaticallyAppliesNotificationDeliveryForNewIDEs,
                             "automaticallyAppliesNotificationDeliveryForNewIDEs", on);
       }}));
  defaults->addDivider();
  defaults->add(makeSettingsToggleRow(
      {"Use detailed messages by default", std::string("Applied to newly discovered instances."), std::nullopt, "",
       in.appliesDetailedMessagesByDefault, true, false, "settings-automatically-apply-detailed-messages-for-new-ides",
       [&store](bool on) {
         setStoredPreference(store, store.idePreferences().automaticallyAppliesDetailedMessagesForNewIDEs,
                             "automaticallyAppliesDetailedMessagesForNewIDEs", on);
       }}));
  column->addWidget(defaults);

  // 2. The desktop's notifications.
  auto* system = new SettingsGroup;
  {
    auto* identity = new QWidget;
    auto* line = row(identity, 12);
    line->addWidget(makeSettingsChannelLogo(SettingsChannelLogo::systemNotifications));
    line->addWidget(makeSettingsHeadline("System Notifications", "settings-system-notifications-provider-header"));
    line->addStretch(1);
    system->add(header(identity));
  }
  // With no feedback for the current permission, the group goes straight from its header to the
  // divider. With feedback, `actions` stays null unless the settings button is offered, which
  // makeSettingsInlineFeedback() accepts.
  if (const auto feedback = N::systemNotificationsFeedback(in.authorizationStatus)) {
    QWidget* actions = nullptr;
    if (feedback->offersNotificationSettings)
      actions = makeSettingsSecondaryButton("Open Notification Settings", "arrow.up.forward.app",
                                            "settings-open-system-notifications",
                                            [&store] { store.notifications().delivery().openSystemSettings(); });
    system->add(makeSettingsInlineFeedback(feedback->message, tone(feedback->tone), actions));
  }
  system->addDivider();
  // Two stored flags go into the shown state, the channel's own and the one for system
  // notifications as a whole. A running permission request is handed to the enabled check, and the
  // row's own busy field stays false.
  system->add(makeSettingsToggleRow(
      {"Lifecycle alerts", std::nullopt,
       std::string("Shows macOS alerts when a project server starts, becomes ready, stops, or fails. Monitoring "
                   "continues when alerts are turned off."),
       "About lifecycle alerts",
       N::systemLifecycleSwitchIsOn(in.systemLifecycleNotificationsEnabled, in.systemNotificationsEnabled),
       N::systemLifecycleSwitchIsEnabled(in.authorizationStatus, in.isSystemNotificationAuthorizationBusy), false,
       "settings-system-server-lifecycle-notifications",
       [&store](bool on) { store.notifications().setSystemLifecycleNotificationsEnabled(on); }}));
  column->addWidget(system);

  // 3. Telegram.
  auto* telegram = new SettingsGroup;
  {
    auto* head = new QWidget;
    auto* line = row(head, 12);
    line->addWidget(makeSettingsChannelLogo(SettingsChannelLogo::telegram));
    auto* texts = new QWidget;
    auto* stack = new QVBoxLayout(texts);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    stack->addWidget(makeSettingsHeadline("Telegram"));
    // Text and colour are both worked out from the same binding snapshot, so the status line
    // cannot mix two states.
    stack->addWidget(footnote(N::telegramStatusText(in.telegramBinding),
                              settingsToneColor(tone(N::telegramStatusTone(in.telegramBinding)), palette()),
                              "settings-telegram-status"));
    line->addWidget(texts, 1);
    if (in.isTelegramBindingBusy) {
      auto* progress = new QProgressBar;
      progress->setObjectName("settings-telegram-progress");
      progress->setAccessibleName("Updating Telegram connection");
      // Minimum and maximum both 0 make Qt show a moving bar without a percentage, as there is no
      // measure of how far the operation is.
      progress->setRange(0, 0);
      progress->setFixedSize(60, 8);
      progress->setTextVisible(false);
      line->addWidget(progress);
    }
    // The binding's phase decides which buttons appear, so a change of phase reaches them through
    // a rebuild and not by altering existing buttons.
    for (const auto& button : N::telegramButtons(in.telegramBinding.phase)) {
      std::function<void()> action;
      switch (button.action) {
        case N::TelegramAction::connect: action = [&store] { store.notifications().connectTelegramNotifications(); }; break;
        case N::TelegramAction::openLink: action = [&store] { store.notifications().openTelegramBindingDeepLink(); }; break;
        case N::TelegramAction::cancel: action = [&store] { store.notifications().cancelTelegramBinding(); }; break;
        // Disconnecting is the one action that asks first. It captures the view instead of the
        // store, because the dialog needs a parent.
        case N::TelegramAction::disconnect: action = [this] { confirmTelegramRemoval(); }; break;
      }
      auto* control = makeSettingsSecondaryButton(button.title, button.systemImage, button.identifier, action);
      if (!button.accessibilityLabel.empty()) control->setAccessibleName(qs(button.accessibilityLabel));
      if (button.isDestructive) {
        QPalette palette = control->palette();
        palette.setColor(QPalette::ButtonText, settingsToneColor(SettingsTone::red, palette));
        control->setPalette(palette);
      }
      // All the buttons are locked while an operation on the binding is running, so a second one
      // cannot be started from here on top of it.
      control->setEnabled(!in.isTelegramBindingBusy);
      line->addWidget(control);
    }
    telegram->add(header(head));
  }
  telegram->addDivider();
  telegram->add(makeSettingsToggleRow(
      {"Lifecycle alerts", std::nullopt,
       std::string("Sends Telegram alerts when a project server starts, becomes ready, or shuts down. Local "
                   "monitoring continues when alerts are turned off."),
       "About lifecycle alerts", in.telegramBinding.enabled,
       N::telegramSwitchIsEnabled(in.telegramBinding.phase, in.isTelegramBindingBusy), false,
       "settings-telegram-server-lifecycle-notifications",
       [&store](bool on) { store.notifications().setTelegramServerLifecycleNotificationsEnabled(on); }}));
  column->addWidget(telegram);

  // 4. Webex.
  auto* webex = new SettingsGroup;
  {
    auto* head = new QWidget;
    auto* line = row(head, 12);
    line->addWidget(makeSettingsChannelLogo(SettingsChannelLogo::webex));
    auto* texts = new QWidget;
    auto* stack = new QVBoxLayout(texts);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    stack->addWidget(makeSettingsHeadline("Webex", "settings-webex-provider-header"));
    if (const auto email = N::displayedWebexProfileEmail(in.webexProfileEmail))
      stack->addWidget(footnote(*email, P::secondaryLabel(palette()), "settings-webex-profile-email"));
    line->addWidget(texts, 1);
    webex->add(header(head));
  }
  webex->addDivider();
  // The flags for Webex and Teams travel in telegramBinding next to Telegram's own `enabled`, so
  // this row reads its state from there. The current state also goes into the enabled check,
  // together with the provider's status.
  webex->add(makeSettingsToggleRow(
      {"Lifecycle alerts", std::nullopt,
       std::string("Sends Webex alerts when a project server starts, becomes ready, or shuts down. Local monitoring "
                   "continues when alerts are turned off."),
       "About lifecycle alerts", in.telegramBinding.webexEnabled,
       N::relayChannelSwitchIsEnabled(in.telegramBinding.webexEnabled, in.webexProviderStatus), false,
       "settings-webex-server-lifecycle-notifications",
       [&store](bool on) { store.notifications().setServerRelayLifecycleNotificationsEnabled(kWebexChannel, on, "Webex"); }}));
  webex->addDivider();
  // The closure captures nothing; it fetches the clipboard at the moment of the press and replaces
  // its content with the command.
  webex->add(makeWebexCommandList([](const std::string& command) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(command));
  }));
  column->addWidget(webex);

  // 5. Teams, while it is on here or the account server offers it.
  if (N::shouldShowTeamsLifecycleRow(in.telegramBinding.teamsEnabled, in.teamsProviderStatus)) {
    // This group can vanish: turning the switch off changes the inputs, and if the server does not
    // offer Teams, the next refresh() builds the page without it.
    auto* teams = new SettingsGroup;
    auto* head = new QWidget;
    auto* line = row(head, 12);
    line->addWidget(makeSettingsChannelLogo(SettingsChannelLogo::teams));
    line->addWidget(makeSettingsHeadline("Teams", "settings-teams-provider-header"));
    line->addWidget(new SettingsInformationIcon(
        "Teams lifecycle alerts are sent through the workflow configured on the account server.",
        "About Teams notifications", "settings-teams-workflow-info"));
    line->addStretch(1);
    teams->add(header(head));
    teams->addDivider();
    teams->add(makeSettingsToggleRow(
        {"Lifecycle alerts", std::nullopt,
         std::string("Sends Teams alerts when a project server starts, becomes ready, or shuts down. Local "
                     "monitoring continues when alerts are turned off."),
         "About lifecycle alerts", in.telegramBinding.teamsEnabled,
         N::relayChannelSwitchIsEnabled(in.telegramBinding.teamsEnabled, in.teamsProviderStatus), false,
         "settings-teams-server-lifecycle-notifications",
         [&store](bool on) { store.notifications().setServerRelayLifecycleNotificationsEnabled(kTeamsChannel, on, "Teams"); }}));
    column->addWidget(teams);
  }
  return groups;
}

namespace {

// Stacks the groups with the same spacing of 18 that the Notifications page uses. The layout
// reparents every group to the holder, so deleting the page deletes them all.
QWidget* column(std::initializer_list<QWidget*> groups) {
  auto* holder = new QWidget;
  auto* stack = new QVBoxLayout(holder);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(18);
  for (auto* group : groups) stack->addWidget(group);
  return holder;
}

// A group of toggle rows, a divider between each two.
SettingsGroup* toggleGroup(const std::string& title, const std::vector<SettingsToggleRowSpec>& rows) {
  // No divider follows the last row: three rows get two dividers and an empty list leaves only the
  // title. A caller that appends something of its own therefore calls addDivider() first, as the
  // Appearance and Performance pages do.
  auto* group = new SettingsGroup(title);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) group->addDivider();
    group->add(makeSettingsToggleRow(rows[i]));
  }
  return group;
}

// A segmented picker row: the title, then one checkable button per option.
template <class Mode, std::size_t N>
QWidget* pickerRow(const std::string& title, const std::string& identifier, const std::string& hint,
                   const std::array<Mode, N>& modes, const std::array<const char*, N>& names, Mode current,
                   std::function<void(Mode)> choose) {
  // names[i] labels modes[i], so both arrays must be in the same order: the second name, "Light",
  // stands for the second entry of the modes array and its button is named
  // "settings-application-appearance-1". If `current` is not among the modes, no button starts out
  // checked.
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 12, 16, 12);
  line->setSpacing(16);
  line->addWidget(new QLabel(qs(title)), 1);
  auto* picker = new QWidget;
  picker->setObjectName(qs(identifier));
  picker->setAccessibleName(qs(title));
  picker->setAccessibleDescription(qs(hint));
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  // A button group is exclusive by default, so checking one option releases the other. It belongs
  // to the picker and goes away with it.
  auto* group = new QButtonGroup(picker);
  for (std::size_t i = 0; i < N; ++i) {
    auto* option = new QPushButton(names[i]);
    option->setObjectName(qs(identifier + "-" + std::to_string(i)));
    option->setCheckable(true);
    option->setChecked(modes[i] == current);
    option->setStyleSheet(QStringLiteral("QPushButton { padding: 3px 12px; border: 1px solid palette(mid); "
                                         "background: palette(button); } QPushButton:checked { "
                                         "background: palette(highlight); color: palette(highlighted-text); }"));
    group->addButton(option);
    segments->addWidget(option);
    // `clicked` and not `toggled`: a switch from one option to another toggles two buttons, but
    // only the pressed one may report. Pressing the option already chosen calls `choose` again
    // with the same mode. Each button holds its own copies of `choose` and its mode, since the
    // loop variables are gone by then.
    QObject::connect(option, &QPushButton::clicked, option, [choose, mode = modes[i]] { choose(mode); });
  }
  line->addWidget(picker);
  return row;
}

}  // namespace

QWidget* SettingsView::generalPage() {
  AppStore& store = *store_;
  auto* window = toggleGroup(
      "Window", {{"Always on Top", std::nullopt, std::nullopt, "", store.isMainWindowAlwaysOnTop(), true, false,
                  "settings-main-window-always-on-top", [&store](bool on) {
                    // Compared with the store at the time of the press, not with the value the row
                    // was built from, as the preference may have changed elsewhere in between.
                    if (on == store.isMainWindowAlwaysOnTop()) return;
                    store.isMainWindowAlwaysOnTop.set(on);
                    MainWindowAlwaysOnTopPreference::persist(on, store.userDefaults());
                  },
                  std::string("Keep Velmora above other applications.")}});

  // Without a controller this window has no login item to change, as a run without the service.
  LaunchAtLoginController* login = environment_ ? environment_->launchAtLogin : nullptr;
  // Filled by rebuildPage() just before this call. The rows show this snapshot, so the page
  // matches exactly what later comparisons are made against.
  const auto& in = *builtControllers_;
  auto* startup = toggleGroup(
      "Startup", {{"Open at Login", std::nullopt, std::nullopt, "", in.loginIsEnabled, in.loginHasService, false,
                   "settings-launch-at-login",
                   [login](bool on) {
                     if (login) login->setEnabled(on);
                   },
                   std::string("Open Velmora automatically after you sign in.")}});
  // Without a controller there is no message to take from the snapshot, so the fixed "unavailable"
  // text stands in and can still appear as feedback below the row.
  const auto message = login ? in.loginMessage : std::optional<std::string>(LaunchAtLoginController::unavailableText);
  if (const auto feedback = GeneralSettingsPresentation::launchAtLoginFeedback(in.loginHasService, in.loginIsEnabled,
                                                                               in.loginStatus, in.loginError, message)) {
    QWidget* action = nullptr;
    if (feedback->offersLoginItems)
      action = makeSettingsSecondaryButton("Open Login Items", "arrow.up.forward.app", "settings-open-login-items",
                                           [environment = environment_] {
                                             // The handler is optional and looked up at the press,
                                             // so one set after the page was built still works and
                                             // an empty one makes the press do nothing.
                                             if (environment->openLoginItems) environment->openLoginItems();
                                           });
    auto* shown = makeSettingsInlineFeedback(feedback->message,
                                             feedback->isWarning ? SettingsTone::orange : SettingsTone::secondary,
                                             action);
    shown->setObjectName("settings-launch-at-login-feedback");
    startup->add(shown);
  }
  return column({window, startup});
}

QWidget* SettingsView::appearancePage() {
  AppStore& store = *store_;
  auto* theme = new SettingsGroup(std::string("Theme"));
  theme->add(pickerRow<ApplicationAppearanceMode, 3>(
      "Color scheme", "settings-application-appearance",
      "Choose whether Velmora follows the system, light, or dark appearance.", kApplicationAppearanceModes,
      {"System", "Light", "Dark"}, store.applicationAppearanceMode(), [&store](ApplicationAppearanceMode mode) {
        ApplicationAppearanceBridge::apply(mode);
        store.setApplicationAppearanceMode(mode);
      }));
  // Makes the setter for a preference that is published in the store and saved by its own
  // `persist` function. The references captured by the returned closure name the store and its
  // member, not this lambda's parameters, so it stays valid after appearancePage() has returned.
  const auto preference = [&store](Published<bool>& value, void (*persist)(bool, UserDefaults&)) {
    return [&store, &value, persist](bool on) {
      // Same rule as setStoredPreference(): an unchanged value is neither published nor saved.
      if (on == value()) return;
      value.set(on);
      persist(on, store.userDefaults());
    };
  };
  auto* navigation = toggleGroup(
      "Navigation", {{"Show Add Project button", std::string("Show the Add Project button in the top navigation bar."),
                      std::nullopt, "", store.showsProjectImportButton(), true, false,
                      "settings-show-project-import-button",
                      preference(store.showsProjectImportButton, ProjectImportButtonPreference::persist),
                      std::string("Show the Add Project button in the top navigation bar.")}});
  auto* overview = toggleGroup(
      "Overview",
      {{"Show Product Model optimization switch",
        std::string("Controls validation skipping and faster Product Model loading."), std::nullopt, "",
        store.showsOverviewLightningSwitch(), true, false, "settings-show-overview-lightning-switch",
        preference(store.showsOverviewLightningSwitch, OverviewLightningSwitchPreference::persist)},
       {"Show detailed instance metrics", std::nullopt, std::nullopt, "", store.showsOverviewDetailedMetrics(), true,
        false, "settings-show-overview-detailed-metrics",
        preference(store.showsOverviewDetailedMetrics, OverviewDetailedMetricsPreference::persist)}});
  // toggleGroup() ends without a divider, so the picker row needs this one to be set apart from
  // the last switch.
  overview->addDivider();
  overview->add(pickerRow<OverviewResourceTotalsMode, 3>(
      "Resource totals", "settings-overview-resource-totals",
      "Show totals for all instances, for each category, or hide them.", kOverviewResourceTotalsModes,
      {"Overall", "Per category", "None"}, store.overviewResourceTotalsMode(),
      [&store](OverviewResourceTotalsMode mode) { store.setOverviewResourceTotalsMode(mode); }));
  return column({theme, navigation, overview});
}

QWidget* SettingsView::workspacePage() {
  AppStore& store = *store_;
  // Read from the stored settings at each press and not once when the page is built, so a change
  // to the dry run setting counts without a rebuild. The setters below copy this lambda, because a
  // reference to it would dangle once the page method returns.
  const auto dryRun = [&store] { return StoredCommandSettings::load(store.userDefaults()).dryRun; };
  // Used twice in the row below, as the visible supporting text and as the help for assistive
  // technology, so the two stay the same.
  const std::string lightweightHelp =
      "Opens projects in Studio with the lightweight IDE settings. Project overrides take precedence.";
  // "Use Lightweight IDE" is busy while any project is still being updated, not only while the
  // default itself changes. The other two rows change a stored preference and have no busy state.
  auto* ide = toggleGroup(
      "IDE Defaults",
      {{"Use Power Save Mode", std::nullopt, std::nullopt, "",
        store.idePreferences().automaticallyAppliesPowerSaveModeForNewIDEs(), true, false,
        "settings-automatically-apply-power-save-mode-for-ide",
        [&store](bool on) {
          setStoredPreference(store, store.idePreferences().automaticallyAppliesPowerSaveModeForNewIDEs,
                              "automaticallyAppliesPowerSaveModeForNewIDEs", on);
        }},
       {"Use Lightweight IDE", lightweightHelp, std::nullopt, "", store.lightweightIDE().usesLightweightIDEByDefault(),
        true, !store.lightweightIDE().lightweightIDEUpdatingProjectKeys().empty(), "settings-use-lightweight-ide",
        [&store, dryRun](bool on) { store.lightweightIDE().setUsesLightweightIDEByDefault(on, dryRun()); },
        lightweightHelp},
       {"Force-close IDE after timeout",
        std::string("If the IDE does not close normally, force it to quit. Unsaved changes may be lost."), std::nullopt,
        "", store.forceCloseIDEOnTimeout(), true, false, "settings-force-close-ide-on-timeout", [&store](bool on) {
          store.forceCloseIDEOnTimeout.set(on);
          ForceCloseIDEPreference::persist(on, store.userDefaults());
        }}});
  // The rows differ in how far a press reaches. Adaptive Memory only publishes and saves a
  // preference here; the other three hand the value to their own part of the store, and the
  // accelerator and the theme also pass on the dry run setting. Only the accelerator shows a busy
  // state.
  auto* performance = toggleGroup(
      "Performance Defaults",
      {{"Use Build Accelerator",
        std::string("Prepares the Velmora JPS/Gosu broker for fast incremental Builds while Studio is closed. Project "
                    "overrides take precedence; an unavailable private JPS route uses a visible Gradle fallback."),
        std::nullopt, "", store.buildAccelerator().usesBuildAcceleratorByDefault(), true,
        !store.buildAccelerator().buildAcceleratorUpdatingProjectKeys().empty(), "settings-use-build-accelerator",
        [&store, dryRun](bool on) { store.buildAccelerator().setUsesBuildAcceleratorByDefault(on, dryRun()); }},
       {"Use Adaptive Memory", std::string("Applied on the next start or restart. Project overrides take precedence."),
        std::nullopt, "", store.automaticallyAppliesLightweightMode(), true, false,
        "settings-automatically-apply-lightweight-mode",
        [&store](bool on) {
          if (on == store.automaticallyAppliesLightweightMode()) return;
          store.automaticallyAppliesLightweightMode.set(on);
          AutomaticLightweightModePreference::persist(on, store.userDefaults());
        }},
       {"Use Fast Server Mode",
        std::string("Speeds startup for supported PolicyCenter projects. Manual per-project opt-outs are preserved."),
        std::nullopt, "", store.fastServerMode().automaticallyAppliesFastServerMode(), true, false,
        "settings-automatically-apply-fast-server-mode",
        [&store](bool on) { store.fastServerMode().setAutomaticallyAppliesFastServerMode(on); }},
       {"Use Minimal UI Theme",
        std::string("Applies the compact local PolicyCenter interface and rebuilds Web Resources only when needed. "
                    "Project overrides take precedence."),
        std::nullopt, "", store.minimalUITheme().usesMinimalUIThemeByDefault(), true, false,
        "settings-use-minimal-ui-theme",
        [&store, dryRun](bool on) { store.minimalUITheme().setUsesMinimalUIThemeByDefault(on, dryRun()); }}});
  auto* startup = toggleGroup(
      "Build and Server Startup",
      {{"Block Build, tests and server start when memory is low",
        std::string("When off, Build, RAvuz tests and the required before-launch Build for Start or Restart run "
                    "without checking available memory. Compilation is never skipped; configured heap sizes stay "
                    "unchanged."),
        std::nullopt, "", store.blockServerStartOnLowMemory(), true, false,
        "settings-block-server-start-on-low-memory", [&store](bool on) {
          // Published first, then saved, without the comparison other rows make: a repeated value
          // is simply written again.
          store.blockServerStartOnLowMemory.set(on);
          ServerStartMemoryPreference::persist(on, store.userDefaults());
        }}});
  return column({ide, performance, startup});
}

QWidget* SettingsView::performancePage() {
  namespace S = PerformanceSettingsPresentation;
  const auto& in = *builtControllers_;
  // A shared pointer copied into both closures, so the controller stays alive as long as a row can
  // still call it, even if the environment lets go of it. It may be null, which the closures
  // check.
  const std::shared_ptr<SpotlightIndexingController> spotlight =
      environment_ ? environment_->spotlight : nullptr;
  // Both rows show the same isBusy, as one controller carries out both changes and the two options
  // exclude each other. spotlightPresent is tested first, so without a controller both rows are
  // disabled whatever the other fields say.
  auto* group = toggleGroup(
      "Spotlight Indexing",
      {{"Exclude workspace projects from Spotlight",
        std::string("Automatically excludes every project listed in Velmora."), std::nullopt, "",
        in.projectExclusionsEnabled,
        in.spotlightPresent && S::projectExclusionRowIsEnabled(in.projectExclusionsAreAvailable, in.isDisabled,
                                                               in.isAvailable),
        in.isBusy, "settings-exclude-projects-from-spotlight",
        [spotlight](bool on) {
          if (spotlight) spotlight->setProjectExclusionsEnabled(on);
        },
        std::nullopt, std::string("Recommended")},
       {"Disable Spotlight indexing across this Mac",
        std::string("Disables indexing on the writable Data volume. Requires administrator approval."), std::nullopt,
        "", in.isDisabled, in.spotlightPresent && in.isAvailable, in.isBusy, "settings-disable-spotlight-indexing",
        [spotlight](bool on) {
          if (spotlight) spotlight->setDisabled(on);
        }}});

  auto* status = new QWidget;
  auto* stack = new QVBoxLayout(status);
  stack->setContentsMargins(16, 12, 16, 12);
  stack->setSpacing(10);
  auto* explanation =
      footnote("These options are mutually exclusive. Turn both off to use normal Spotlight indexing.",
               P::secondaryLabel(palette()), "settings-spotlight-mode-status");
  explanation->setAccessibleName("Spotlight mode status");
  // The visible sentence is fixed, so the mode now in force is given to assistive technology as
  // the description, worked out from both switches.
  explanation->setAccessibleDescription(qs(S::spotlightModeStatusValue(in.isDisabled, in.projectExclusionsEnabled)));
  stack->addWidget(explanation);
  // The progress line exists only while the controller is busy. It needs no code to remove it,
  // because the end of the operation changes isBusy and with it the snapshot, and the rebuilt page
  // leaves it out.
  if (in.isBusy) {
    auto* progress = new QWidget;
    progress->setObjectName("settings-spotlight-progress");
    progress->setAccessibleName("Updating Spotlight settings…");
    auto* line = row(progress, 8);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setFixedSize(40, 8);
    spinner->setTextVisible(false);
    line->addWidget(spinner, 0, Qt::AlignVCenter);
    line->addWidget(footnote("Updating Spotlight settings…", P::secondaryLabel(palette()), ""), 1, Qt::AlignVCenter);
    stack->addWidget(progress);
  }
  if (in.spotlightMessage) {
    auto* error = footnote(symbolGlyph("exclamationmark.triangle.fill").toStdString() + " " + *in.spotlightMessage,
                           settingsToneColor(SettingsTone::orange, palette()), "settings-spotlight-error-status");
    // The visible text starts with the warning glyph; the accessible name is the bare message, so
    // a screen reader does not try to read the symbol.
    error->setAccessibleName(qs(*in.spotlightMessage));
    stack->addWidget(error);
  }
  group->addDivider();
  group->add(status);
  return column({group});
}

QWidget* SettingsView::aiToolsPage() {
  AppStore& store = *store_;
  // Serves twice: as the state of the first switch and as isEnabled of the second. With shortcuts
  // off, "Include automated runs" still shows its stored value but cannot be changed. The value is
  // part of preferenceInputs(), so the second row follows at the next refresh().
  const bool shortcuts = store.showsCodexOverviewShortcuts();
  return column({toggleGroup(
      "ChatGPT", {{"Show ChatGPT shortcuts in Overview", std::nullopt, std::nullopt, "", shortcuts, true, false,
                   "settings-show-codex-shortcuts-in-overview",
                   [&store](bool on) { store.setShowsCodexOverviewShortcuts(on); }},
                  {"Include automated runs", std::nullopt, std::nullopt, "", store.showsCodexAutomationThreads(),
                   shortcuts, false, "settings-show-codex-automation-threads",
                   [&store](bool on) { store.setShowsCodexAutomationThreads(on); }}})});
}

// Asks before the Telegram account is removed. exec() runs its own event loop and returns when the
// dialog closes, so the rest of the application goes on handling events in the meantime.
void SettingsView::confirmTelegramRemoval() {
  QMessageBox dialog(this);
  dialog.setObjectName("settings-confirm-telegram-removal");
  dialog.setText("Remove Telegram account?");
  auto* remove = dialog.addButton("Disconnect Telegram", QMessageBox::DestructiveRole);
  // With a Cancel button present, Escape or closing the dialog counts as Cancel, so neither can
  // lead to a removal.
  dialog.addButton(QMessageBox::Cancel);
  // Checked once, as the dialog opens: during a running operation the dialog can be read and
  // cancelled but not confirmed.
  remove->setEnabled(!store_->isTelegramBindingBusy());
  dialog.exec();
  // Compares the pressed button itself, since a button added with its own text has no standard
  // code to test for. store_ is looked at only after the dialog has closed.
  if (dialog.clickedButton() == remove && store_) store_->notifications().removeTelegramNotifications();
}

}  // namespace velmora::mac
