#include "settings_view.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include "overview_controls.hpp"
#include "settings_components.hpp"
#include "settings_webex_commands.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;
namespace N = NotificationsSettingsPresentation;
using Status = SystemNotificationAuthorizationStatus;

QString qs(const std::string& text) { return QString::fromStdString(text); }

constexpr int kWebexChannel = static_cast<int>(ServerLifecycleNotificationChannel::webex);
constexpr int kTeamsChannel = static_cast<int>(ServerLifecycleNotificationChannel::teams);

SettingsTone tone(N::Tone tone) {
  switch (tone) {
    case N::Tone::green: return SettingsTone::green;
    case N::Tone::orange: return SettingsTone::orange;
    case N::Tone::red: return SettingsTone::red;
    case N::Tone::secondary: return SettingsTone::secondary;
  }
  return SettingsTone::secondary;
}

QWidget* header(QWidget* content) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(16, 16, 16, 16);
  line->addWidget(content);
  return holder;
}

QHBoxLayout* row(QWidget* holder, int spacing) {
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  return line;
}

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
  if (value() == on) return;
  value.set(on);
  store.userDefaults().set(key, UserDefaults::Value(on));
}

}  // namespace

SettingsView::SettingsView(QWidget* parent) : WorkspacePage(parent) {
  setObjectName("page-settings");
  auto* split = new QHBoxLayout(this);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);
  auto* sidebar = new QWidget;
  sidebar->setObjectName("settings-sidebar");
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
    sidebar_->addButton(entry, static_cast<int>(destination));
    entries->addWidget(entry);
  }
  entries->addStretch(1);
  QObject::connect(sidebar_, &QButtonGroup::idClicked, this,
                   [this](int id) { select(static_cast<SettingsDestination>(id)); });
  split->addWidget(sidebar, 0);
  auto* divider = new QFrame;
  divider->setFixedWidth(1);
  divider->setAutoFillBackground(true);
  QPalette palette = divider->palette();
  palette.setColor(QPalette::Window, P::separator(palette));
  divider->setPalette(palette);
  split->addWidget(divider, 0);
  auto* holder = new QWidget;
  pageLayout_ = new QVBoxLayout(holder);
  pageLayout_->setContentsMargins(0, 0, 0, 0);
  split->addWidget(holder, 1);
}

void SettingsView::select(SettingsDestination destination) {
  if (auto* entry = sidebar_->button(static_cast<int>(destination))) entry->setChecked(true);
  if (destination == selected_ && builtDestination_) return;
  selected_ = destination;
  if (!store_) return;
  if (destination == SettingsDestination::notifications) {
    // Shown: the permission first, then the account's relay channels.
    store_->notifications().refreshSystemNotificationAuthorization();
    if (store_->accountAuthState().isAuthenticated() && !store_->account().isAccountProfileOperationBusy())
      store_->account().loadAccountProfileDetails();
  }
  rebuildPage();
}

SettingsView::NotificationsInputs SettingsView::notificationsInputs(const AppStore& store) {
  const auto& n = store.notifications();
  NotificationsInputs inputs;
  inputs.telegramBinding = store.telegramBinding();
  inputs.isTelegramBindingBusy = store.isTelegramBindingBusy();
  inputs.authorizationStatus = n.systemNotificationAuthorizationStatus();
  inputs.systemNotificationsEnabled = n.systemNotificationsEnabled();
  inputs.systemLifecycleNotificationsEnabled = n.systemLifecycleNotificationsEnabled();
  inputs.isSystemNotificationAuthorizationBusy = n.isSystemNotificationAuthorizationBusy();
  inputs.appliesNotificationsByDefault = store.automaticallyAppliesNotificationDeliveryForNewIDEs();
  inputs.appliesDetailedMessagesByDefault = store.automaticallyAppliesDetailedMessagesForNewIDEs();
  // The account's profile and its relay channels are not read by this build yet: no address and no
  // provider status, so the Webex and Teams switches follow the local preferences alone.
  return inputs;
}

void SettingsView::refresh(AppStore& store) {
  const bool first = store_ == nullptr;
  store_ = &store;
  if (first) {
    rebuildPage();
    return;
  }
  if (selected_ == SettingsDestination::notifications && builtInputs_ != notificationsInputs(store)) rebuildPage();
}

void SettingsView::rebuildPage() {
  if (page_) {
    // Out of the tree at once; deleted later, since the press that asked for this may be inside it.
    pageLayout_->removeWidget(page_);
    page_->hide();
    page_->setParent(nullptr);
    page_->deleteLater();
  }
  const auto shown = presentation(selected_);
  QWidget* content = nullptr;
  builtInputs_.reset();
  if (selected_ == SettingsDestination::notifications) {
    builtInputs_ = notificationsInputs(*store_);
    content = notificationsPage(*builtInputs_);
  } else {
    content = new QWidget;
  }
  page_ = makeSettingsPage(shown.title, shown.pageIdentifier, content);
  pageLayout_->addWidget(page_);
  builtDestination_ = selected_;
}

QWidget* SettingsView::notificationsPage(const NotificationsInputs& in) {
  AppStore& store = *store_;
  auto* groups = new QWidget;
  auto* column = new QVBoxLayout(groups);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);

  // 1. The defaults newly discovered instances take.
  auto* defaults = new SettingsGroup(std::string("Notification Defaults"));
  defaults->add(makeSettingsToggleRow(
      {"Use notifications by default", std::string("Applied to newly discovered instances."), std::nullopt, "",
       in.appliesNotificationsByDefault, true, false, "settings-automatically-apply-notifications-for-new-ides",
       [&store](bool on) {
         setStoredPreference(store, store.automaticallyAppliesNotificationDeliveryForNewIDEs,
                             "automaticallyAppliesNotificationDeliveryForNewIDEs", on);
       }}));
  defaults->addDivider();
  defaults->add(makeSettingsToggleRow(
      {"Use detailed messages by default", std::string("Applied to newly discovered instances."), std::nullopt, "",
       in.appliesDetailedMessagesByDefault, true, false, "settings-automatically-apply-detailed-messages-for-new-ides",
       [&store](bool on) {
         setStoredPreference(store, store.automaticallyAppliesDetailedMessagesForNewIDEs,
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
  if (const auto feedback = N::systemNotificationsFeedback(in.authorizationStatus)) {
    QWidget* actions = nullptr;
    if (feedback->offersNotificationSettings)
      actions = makeSettingsSecondaryButton("Open Notification Settings", "arrow.up.forward.app",
                                            "settings-open-system-notifications",
                                            [&store] { store.notifications().delivery().openSystemSettings(); });
    system->add(makeSettingsInlineFeedback(feedback->message, tone(feedback->tone), actions));
  }
  system->addDivider();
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
    stack->addWidget(footnote(N::telegramStatusText(in.telegramBinding),
                              settingsToneColor(tone(N::telegramStatusTone(in.telegramBinding)), palette()),
                              "settings-telegram-status"));
    line->addWidget(texts, 1);
    if (in.isTelegramBindingBusy) {
      auto* progress = new QProgressBar;
      progress->setObjectName("settings-telegram-progress");
      progress->setAccessibleName("Updating Telegram connection");
      progress->setRange(0, 0);
      progress->setFixedSize(60, 8);
      progress->setTextVisible(false);
      line->addWidget(progress);
    }
    for (const auto& button : N::telegramButtons(in.telegramBinding.phase)) {
      std::function<void()> action;
      switch (button.action) {
        case N::TelegramAction::connect: action = [&store] { store.notifications().connectTelegramNotifications(); }; break;
        case N::TelegramAction::openLink: action = [&store] { store.notifications().openTelegramBindingDeepLink(); }; break;
        case N::TelegramAction::cancel: action = [&store] { store.notifications().cancelTelegramBinding(); }; break;
        case N::TelegramAction::disconnect: action = [this] { confirmTelegramRemoval(); }; break;
      }
      auto* control = makeSettingsSecondaryButton(button.title, button.systemImage, button.identifier, action);
      if (!button.accessibilityLabel.empty()) control->setAccessibleName(qs(button.accessibilityLabel));
      if (button.isDestructive) {
        QPalette palette = control->palette();
        palette.setColor(QPalette::ButtonText, settingsToneColor(SettingsTone::red, palette));
        control->setPalette(palette);
      }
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
  webex->add(makeSettingsToggleRow(
      {"Lifecycle alerts", std::nullopt,
       std::string("Sends Webex alerts when a project server starts, becomes ready, or shuts down. Local monitoring "
                   "continues when alerts are turned off."),
       "About lifecycle alerts", in.telegramBinding.webexEnabled,
       N::relayChannelSwitchIsEnabled(in.telegramBinding.webexEnabled, in.webexProviderStatus), false,
       "settings-webex-server-lifecycle-notifications",
       [&store](bool on) { store.notifications().setServerRelayLifecycleNotificationsEnabled(kWebexChannel, on, "Webex"); }}));
  webex->addDivider();
  webex->add(makeWebexCommandList([](const std::string& command) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(command));
  }));
  column->addWidget(webex);

  // 5. Teams, while it is on here or the account server offers it.
  if (N::shouldShowTeamsLifecycleRow(in.telegramBinding.teamsEnabled, in.teamsProviderStatus)) {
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

void SettingsView::confirmTelegramRemoval() {
  QMessageBox dialog(this);
  dialog.setObjectName("settings-confirm-telegram-removal");
  dialog.setText("Remove Telegram account?");
  auto* remove = dialog.addButton("Disconnect Telegram", QMessageBox::DestructiveRole);
  dialog.addButton(QMessageBox::Cancel);
  remove->setEnabled(!store_->isTelegramBindingBusy());
  dialog.exec();
  if (dialog.clickedButton() == remove && store_) store_->notifications().removeTelegramNotifications();
}

}  // namespace velmora::mac
