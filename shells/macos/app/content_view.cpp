/*
 * Keeps the main window's content in step with the store. One refresh pass, run at the end of
 * construction and again through the bridge's callback, chooses between an account screen and the
 * workspace, then brings the top bar, page, status line and dialogs up to date. The parts remember
 * what they were last built from, such as a selection, an alert id or a key, and stay in place
 * while that is unchanged. Controls write to the store instead of changing the page themselves.
 * When a page's layout changes, its painting is held until the window has resized or a short timer
 * runs out.
 */
#include "content_view.hpp"

#include "account/account_access_gate_view.hpp"
#include "account/account_status_views.hpp"
#include "account/signed_out_root.hpp"
#include "account/store_auth_link.hpp"

#include <QButtonGroup>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "overview_controls.hpp"
#include "shell/tray_menu.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// %1 takes the corner radius in pixels. The transparent border keeps a tab's size the same when
// the checked state gives the border a colour.
const QString kRoundButton =
    "QToolButton { border: 1px solid transparent; border-radius: %1px; padding: 2px 10px; color: palette(text); }"
    "QToolButton:hover { background: rgba(127,127,127,0.12); }"
    "QToolButton:checked { background: rgba(10,132,255,0.16); border-color: rgba(10,132,255,0.28); "
    "color: palette(highlight); font-weight: 600; }";

// The translucent materials of the bar, from the palette: the regular material under its controls,
// the ultra-thin one under the whole bar, and a border of the primary text colour at 0.08.
struct BarMaterials {
  QString regular;
  QString ultraThin;
  QString border;
  static BarMaterials of(const QPalette& palette) {
    // Writes a palette colour as a style sheet value with its own alpha, since a plain
    // palette(...) reference in a style sheet can't carry one. The colours are fixed text from
    // then on, so a palette change needs a new BarMaterials.
    const auto rgba = [](QColor color, double alpha) {
      color.setAlphaF(alpha);
      return QString("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
    };
    // The values fill the fields by position: regular, ultraThin, border. A field moved in the
    // struct must move here too.
    return {rgba(palette.color(QPalette::Base), 0.72), rgba(palette.color(QPalette::Base), 0.35),
            rgba(palette.color(QPalette::WindowText), 0.08)};
  }
};

// A circular control on the regular material.
QToolButton* circleButton(const QString& objectName, const QString& text, const QString& toolTip,
                          const BarMaterials& materials) {
  // The button has no parent yet; the layout the caller adds it to gives it one.
  auto* button = new QToolButton;
  button->setObjectName(objectName);
  button->setText(text);
  button->setToolTip(toolTip);
  button->setAccessibleName(toolTip);
  button->setFixedSize(32, 32);
  // The 16-pixel radius is half the fixed 32-pixel side, which is what makes the square a circle.
  // Change the two together.
  button->setStyleSheet(QString("QToolButton { background: %1; border: 1px solid %2; border-radius: 16px; "
                                "color: palette(text); }"
                                "QToolButton:hover { background: rgba(127,127,127,0.18); }"
                                "QToolButton:checked { color: palette(highlight); font-weight: 600; }")
                            .arg(materials.regular, materials.border));
  return button;
}

// Makes a flat button whose tooltip is also its accessible name, so a compact tab that shows only
// a glyph can still be read out. Like circleButton(), it returns the button without a parent.
QToolButton* barButton(const QString& objectName, const QString& text, const QString& toolTip, int radius) {
  auto* button = new QToolButton;
  button->setObjectName(objectName);
  button->setText(text);
  button->setToolTip(toolTip);
  button->setAccessibleName(toolTip);
  button->setAutoRaise(true);
  button->setStyleSheet(kRoundButton.arg(radius));
  return button;
}

// Empties a layout and deletes its widgets at once, so no pointer to them may be used afterwards.
// An item that holds a nested layout instead of a widget would leave that layout's widgets alive;
// the top bar therefore adds its rows wrapped in widgets.
void clear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) delete widget;
    delete item;
  }
}

// Gives the paths of the local files in a drag and skips other URLs. Null data or a drag without
// URLs gives an empty list, which the drag handlers take as nothing to import.
std::vector<std::string> localFiles(const QMimeData* data) {
  std::vector<std::string> files;
  if (!data || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) files.push_back(url.toLocalFile().toStdString());
  return files;
}

}  // namespace

// Builds the fixed frame once: the bar, a divider, the page holder and the status line in a
// column, with the drop overlay floating above. What changes with the store is filled in by
// refresh().
ContentView::ContentView(StoreBridge& bridge, QWidget* parent, const SettingsEnvironment* settings)
    : QWidget(parent), bridge_(bridge), settings_(settings) {
  setObjectName("content");
  releaseFallback_ = new QTimer(this);
  releaseFallback_->setSingleShot(true);
  // Limits how long the page can stay unpainted when no resize follows: after 250 ms the timer
  // releases the frames itself.
  releaseFallback_->setInterval(250);
  QObject::connect(releaseFallback_, &QTimer::timeout, this, [this] { releasePageFrames(); });
  // The workspace stays in this stack for good, while account screens are added and removed beside
  // it. Leaving the workspace therefore does not destroy its page.
  root_ = new QStackedLayout(this);
  authLink_ = makeStoreAuthLink(store());

  workspace_ = new QWidget;
  workspace_->setObjectName("workspace");
  auto* column = new QVBoxLayout(workspace_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  topBar_ = new QWidget;
  topBar_->setObjectName("top-bar");
  topBarLayout_ = new QHBoxLayout(topBar_);
  topBarLayout_->setContentsMargins(6, 6, 6, 6);
  topBarLayout_->setSpacing(6);
  column->addWidget(topBar_);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet("color: rgba(127,127,127,0.3);");
  column->addWidget(divider);
  pageHolder_ = new QWidget;
  auto* pageLayout = new QVBoxLayout(pageHolder_);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageHolder_->setMinimumHeight(120);
  // Only the page holder stretches, so extra window height goes to the page and not to the bar or
  // the status line.
  column->addWidget(pageHolder_, 1);
  statusLine_ = new QLabel;
  statusLine_->setObjectName("main-status-line");
  statusLine_->setWordWrap(true);
  statusLine_->setContentsMargins(14, 4, 14, 6);
  statusLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  {
    QFont caption = statusLine_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    statusLine_->setFont(caption);
  }
  statusLine_->hide();
  column->addWidget(statusLine_);
  root_->addWidget(workspace_);

  // The overlay is a direct child outside the layouts, so resizeEvent() has to place it. It
  // ignores the mouse and so never takes clicks from the page beneath.
  dropOverlay_ = new QWidget(this);
  dropOverlay_->setObjectName("project-import-drop-overlay");
  dropOverlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
  dropOverlay_->setStyleSheet(
      "#project-import-drop-overlay { border: 3px dashed rgba(10,132,255,0.72); border-radius: 18px; }");
  dropOverlay_->hide();
  setAcceptDrops(true);

  projectsSelection_.chosen = [this] { refreshBuildAcceleratorPreloadSelection(); };
  // These two come last because refresh() uses the timer, the stack, the auth link and the widgets
  // made above.
  bridge_.onRefresh([this] { refresh(); });
  refresh();
}

// The profile sheet and passkey prompt are handled before the early return, so they are also
// updated or closed while an account screen is up. The steps after the return run only for the
// workspace.
void ContentView::refresh() {
  refreshProfileSheet();
  const auto content = mainContent(store().isLocalWorkspaceMode(), store().accountAuthState());
  refreshPasskeyPrompt(content == MainContent::workspace);
  if (content != MainContent::workspace) {
    refreshAccountScreen(content);
    return;
  }
  // deleteLater() keeps the old screen valid until control is back in the event loop, so a refresh
  // started by one of its own buttons can finish. Clearing accountContent_ matters as much: if the
  // same kind of screen were needed again, a leftover value would match, no screen would be built
  // and the stack would be given a null widget.
  if (accountScreen_) {
    root_->removeWidget(accountScreen_);
    accountScreen_->deleteLater();
    accountScreen_ = nullptr;
    accountContent_.reset();
  }
  root_->setCurrentWidget(workspace_);
  refreshTopBar();
  const WorkspacePage* before = page_;
  const auto revision = page_ ? page_->layoutRevision() : 0;
  refreshPage();
  // A new page or a new layout revision may need another window height, so painting stops before
  // the measurement below is queued. Otherwise the new layout could be seen briefly at the old
  // window size.
  if (page_ != before || (page_ && page_->layoutRevision() != revision)) holdPageFrames();
  // Widgets a page just added show on the next turn of the event loop; measure after that.
  QTimer::singleShot(0, this, [this] {
    // The measurement stands first in the condition so that it also runs, and records its result,
    // when no sizingChanged_ callback is set.
    if (measureOverview() && sizingChanged_) {
      if (holdsPageFrames_) {
        // Must be set before sizingChanged_() is called. If the window resizes within that call,
        // resizeEvent() sees the flag and releases the frames straight away.
        awaitsResize_ = true;
        // The window's time to follow counts from this request, not from the hold: a late turn of
        // a busy event loop must not use it up.
        releaseFallback_->start();
      }
      sizingChanged_();
    }
    // With no resize on the way, the hold ends here. If an earlier pass is still waiting for one,
    // the frames stay held until the resize or the timer.
    if (!awaitsResize_) releasePageFrames();
  });
  refreshStatusLine();
  refreshDialogs();
  refreshPollingContext();
  refreshBuildAcceleratorPreloadSelection();
}

// Works in two steps: a new widget only when the kind of content changes, then an update of the
// current one on each call. Text typed into a screen is thus not lost by rebuilding it on a
// refresh.
void ContentView::refreshAccountScreen(MainContent content) {
  if (content != accountContent_) {
    if (accountScreen_) {
      root_->removeWidget(accountScreen_);
      accountScreen_->deleteLater();
    }
    accountContent_ = content;
    switch (content) {
      case MainContent::accountChecking: accountScreen_ = new AccountCheckingView; break;
      case MainContent::accountReconnect:
        accountScreen_ = new AccountReconnectView([this] { store().account().startAccountSessionValidationRetry(); },
                                                  [this] { store().account().clearLocalAccountSession(); });
        break;
      case MainContent::accountAccessGate: {
        // std::get throws if the auth state holds another alternative, so mainContent() may choose
        // the access gate only for AccessRestricted. The update further down uses get_if and
        // simply skips the gate when the state has moved on.
        const auto& restricted = std::get<AccountAuthState::AccessRestricted>(store().accountAuthState().value);
        AccountAccessGateActions actions;
        actions.logout = [this] { store().account().logoutAccount(); };
        actions.loadLegalDocuments = [this](bool force) { store().accountLegal().loadAccountLegalDocuments(force); };
        actions.resendActivation = [this] { store().accountAccess().resendAccountActivation(); };
        actions.refreshAccess = [this] { store().accountAccess().refreshAccountAccess(); };
        actions.continueAfterActivation = [this] { store().accountAccess().continueAfterAccountActivation(); };
        actions.acknowledge = [this](const AccountLegalReviewAcknowledgement& acknowledgement) {
          store().accountAccess().acknowledgeAccountLegalDocuments(acknowledgement);
        };
        accountScreen_ = new AccountAccessGateView(restricted.gate, std::move(actions));
        break;
      }
      // Content without a case of its own falls back to the signed-out screen, so a new
      // MainContent value lands here until it gets a case.
      default: accountScreen_ = new SignedOutRoot(authLink_); break;
    }
    root_->addWidget(accountScreen_);
  }
  // The screen's type decides which update it gets. AccountCheckingView matches none of the
  // branches and is shown as built.
  if (auto* reconnect = dynamic_cast<AccountReconnectView*>(accountScreen_)) {
    const auto* state = std::get_if<AccountAuthState::NetworkUnavailableWithCachedSession>(&store().accountAuthState().value);
    reconnect->update(store().accountServerURL(), state ? state->message : std::string(),
                      authLink_->read().isAccountAuthBusy);
  } else if (auto* root = dynamic_cast<SignedOutRoot*>(accountScreen_)) {
    root->refresh();
  } else if (auto* gate = dynamic_cast<AccountAccessGateView*>(accountScreen_)) {
    if (const auto* restricted = std::get_if<AccountAuthState::AccessRestricted>(&store().accountAuthState().value))
      gate->setGate(restricted->gate);
    // One read fills all the auth and legal fields, so they come from the same moment; the access
    // fields are read from the store directly.
    const auto auth = authLink_->read();
    AccountAccessGateStoreView view;
    view.isAccountAuthBusy = auth.isAccountAuthBusy;
    view.isAccountAccessBusy = store().accountAccess().isAccountAccessBusy();
    view.accountAccessMessage = store().accountAccess().accountAccessMessage();
    view.legalDocuments = auth.legalDocuments;
    view.legalDisplayState = auth.legalDisplayState;
    view.isLegalDocumentsLoading = auth.isLegalDocumentsLoading;
    view.legalDocumentsMessage = auth.legalDocumentsMessage;
    view.legalAcknowledgementRevision = auth.legalAcknowledgementRevision;
    gate->update(view);
  }
  root_->setCurrentWidget(accountScreen_);
}

// The line shows only outside the overview, and only for text that is neither empty nor "Idle".
// The text and the colour are updated even while it is hidden, so it is current when it appears.
void ContentView::refreshStatusLine() {
  const auto& text = store().statusText();
  const bool shows = store().selection() != AppStore::Selection::overview && !text.empty() && text != "Idle";
  QPalette secondary = statusLine_->palette();
  secondary.setColor(QPalette::WindowText, OverviewAppearancePalette::secondaryLabel(palette()));
  statusLine_->setPalette(secondary);
  if (statusLine_->text() != qs(text)) {
    statusLine_->setText(qs(text));
    statusLine_->setAccessibleName(qs(text));
  }
  statusLine_->setVisible(shows);
}

// Passes the top chrome height and, on the overview, the page's natural height to sizing_, and
// returns true if either was accepted as a change. refresh() then asks the window to follow.
bool ContentView::measureOverview() {
  // The top bar and its divider as laid out: everything above the page.
  const int laidOut = pageHolder_->mapTo(this, QPoint(0, 0)).y();
  // Before the first layout the holder still sits at 0, so the bar's size hint plus 1 stands in: a
  // hint of 44 gives 45. Once laid out, the real position is used.
  bool changed = sizing_.acceptTopChromeHeight(laidOut > 0 ? laidOut : topBar_->sizeHint().height() + 1);
  const auto selection = store().selection();
  if (selection != AppStore::Selection::overview || !page_) return changed;
  const auto width = MainContentSizing::overviewCompactContentWidth(store().showsOverviewLightningSwitch(),
                                                                   store().showsCodexOverviewShortcuts());
  // A page without a natural height reports none and leaves the last accepted measurement as it
  // is. The call stands left of || so that it runs even when the chrome height has already
  // changed.
  if (const auto height = page_->naturalContentHeight(static_cast<int>(width)))
    changed = sizing_.acceptOverviewNaturalContentMeasurement({width, *height}, selection, width) || changed;
  return changed;
}

std::string ContentView::navigationIdentity() const { return SectionPresentation::of(store().selection()).identifier; }

// The width is worked out exactly as in measureOverview(), so the policy is asked about the width
// the height was measured at. Keep the two expressions the same.
MainWindowResizePolicy ContentView::resizePolicy() const {
  const auto width = MainContentSizing::overviewCompactContentWidth(store().showsOverviewLightningSwitch(),
                                                                   store().showsCodexOverviewShortcuts());
  return sizing_.policy(store().isLocalWorkspaceMode(), store().accountAuthState(), store().selection(), width);
}

// Rebuilds the whole bar when its layout, the selection or the import state differs from the last
// build; otherwise the buttons stay, along with their hover and keyboard focus. An empty
// topBarState_ matches nothing and forces a build, which changeEvent() relies on.
void ContentView::refreshTopBar() {
  const auto selection = store().selection();
  TopBarState state{TopBarLayout::make(AppStore::navigationItems(store().isLocalWorkspaceMode()), selection,
                                       store().showsProjectImportButton(), !store().isLocalWorkspaceMode()),
                    selection, store().projectImport().isImportingProject()};
  if (topBarState_ == state) return;
  topBarState_ = state;
  clear(topBarLayout_);
  const auto& layout = state.layout;
  const auto materials = BarMaterials::of(palette());
  topBar_->setStyleSheet(QString("#top-bar { background: %1; }").arg(materials.ultraThin));
  if (layout.showsProjectImportButton) {
    auto* button = circleButton("top-project-import", state.isImporting ? "…" : symbolGlyph("plus"),
                                qs(ProjectImportButtonTexts::toolTip(state.isImporting)), materials);
    button->setAccessibleName(qs(ProjectImportButtonTexts::accessibilityLabel(state.isImporting)));
    button->setEnabled(!state.isImporting);
    QObject::connect(button, &QToolButton::clicked, [this] { chooseProjectImportSource(); });
    topBarLayout_->addWidget(button);
  }
  auto* tabs = new QFrame;
  tabs->setObjectName("top-tab-navigation");
  tabs->setStyleSheet(QString("#top-tab-navigation { background: %1; border: 1px solid %2; border-radius: 16px; }")
                          .arg(materials.regular, materials.border));
  auto* row = new QHBoxLayout(tabs);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(layout.isCompact ? 0 : 2);
  // The page follows the checked tab however it became checked: a click, the keyboard, or an
  // assistive technology's toggle. One tab (or the settings button) is checked at a time.
  auto* checkedTab = new QButtonGroup(tabs);
  // A switch toggles two buttons, the old one off and the new one on, and only the second writes
  // the selection. Connect after setChecked(), as both callers do, or building the bar would
  // itself write to the store.
  const auto selects = [this](QToolButton* button, AppStore::Selection item) {
    QObject::connect(button, &QToolButton::toggled, [this, item](bool checked) {
      if (checked) store().selection.set(item);
    });
  };
  // A compact tab shows the glyph alone and is at least 27 pixels wide; it then either shares the
  // spare width or stops at 30. A full tab shows glyph and title, and the stretch after the loop
  // keeps the row to the left.
  for (const auto item : layout.tabs) {
    const auto section = SectionPresentation::of(item);
    const auto glyph = symbolGlyph(section.systemImage);
    auto* tab = barButton(qs("top-tab-" + section.identifier),
                          layout.isCompact ? glyph : glyph + "  " + qs(section.title), qs(section.title), 14);
    tab->setCheckable(true);
    tab->setChecked(item == selection);
    tab->setMinimumHeight(28);
    if (layout.isCompact) {
      tab->setMinimumWidth(27);
      if (layout.expandsCompactItems)
        tab->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      else
        tab->setMaximumWidth(30);
    }
    checkedTab->addButton(tab);
    selects(tab, item);
    row->addWidget(tab);
  }
  if (!layout.isCompact) row->addStretch(1);
  topBarLayout_->addWidget(tabs, 1);
  auto* account = new QWidget;
  account->setObjectName("top-account-controls");
  auto* accountRow = new QHBoxLayout(account);
  accountRow->setContentsMargins(0, 0, 0, 0);
  accountRow->setSpacing(6);
  topBarLayout_->addWidget(account);
  if (layout.showsSettingsButton) {
    auto* settings = circleButton("top-tab-settings", symbolGlyph("gearshape"), "Settings", materials);
    settings->setCheckable(true);
    settings->setChecked(selection == AppStore::Selection::settings);
    // The settings button sits outside the tab frame but joins the same exclusive group, so
    // choosing it unchecks the current tab and the other way round.
    checkedTab->addButton(settings);
    selects(settings, AppStore::Selection::settings);
    accountRow->addWidget(settings);
  }
  if (layout.showsProfileButton) {
    // Not checkable and not in the group: it presents a sheet over the current page and leaves the
    // selection alone.
    auto* profile = circleButton("top-tab-profile", "◯", "Profile and Security", materials);
    profile->setAccessibleName("Profile and security");
    profile->setAccessibleDescription("Manage name, email, password, and security alerts");
    QObject::connect(profile, &QToolButton::clicked,
                     [this] { store().accountProfileSettings().presentAccountProfileSettings(); });
    accountRow->addWidget(profile);
  }
}

// With the selection unchanged, the existing page refreshes in place and keeps its widget state. A
// new selection replaces the page, deleting the old one first so that the holder's layout has one
// page at a time. projectsSelection_ belongs to this view and is passed by pointer, so the chosen
// project outlives the page that set it.
void ContentView::refreshPage() {
  const auto selection = store().selection();
  if (pageSelection_ == selection && page_) {
    page_->refresh(store());
    return;
  }
  sizing_.selectionChanged(selection);
  delete page_;
  pageSelection_ = selection;
  page_ = makeWorkspacePage(selection, store(), pageHolder_, &projectsSelection_, settings_);
  pageHolder_->layout()->addWidget(page_);
}

// Follows the store's presented flag: opens the sheet when it turns true, closes it when it turns
// false and refreshes it in between. A sheet just opened was built from the current store and
// needs no refresh in the same pass.
void ContentView::refreshProfileSheet() {
  const bool presented = store().accountProfileSettings().isAccountProfileSettingsPresented();
  if (!presented && profileSheet_) {
    profileSheet_->reject();
    profileSheet_.clear();
  }
  if (!presented) return;
  if (!profileSheet_) {
    profileSheet_ = new AccountProfileSettingsView(store(), this);
    profileSheet_->setAttribute(Qt::WA_DeleteOnClose);
    profileSheet_->open();
    return;
  }
  profileSheet_->refresh();
}

// Shows at most one prompt, tied to its id. If prompt A is replaced by B, A is closed with its
// finished signal disconnected first; otherwise closing A would count as "Not Now" and dismiss B
// in the store. Leaving the workspace closes the prompt in the same way, without dismissing it.
void ContentView::refreshPasskeyPrompt(bool workspaceShown) {
  const auto& prompt = store().accountPasskeys().passkeySetupPrompt();
  const bool shows = workspaceShown && prompt;
  if (passkeyPrompt_ && (!shows || prompt->id != passkeyPromptID_)) {
    // Closed by the store: nothing to dismiss.
    QObject::disconnect(passkeyPrompt_, &QDialog::finished, this, nullptr);
    passkeyPrompt_->reject();
    passkeyPrompt_.clear();
  }
  if (!shows) return;
  if (!passkeyPrompt_) {
    passkeyPromptID_ = prompt->id;
    passkeyPrompt_ = new EnablePasskeyPromptView(
        *prompt,
        [this](const std::string& password) {
          store().account().addPasskeyFromSettings(password, store().accountDeviceServices().localDeviceDisplayName(),
                                                   true);
        },
        [this] { store().account().dismissPostRegistrationPasskeyPrompt(); }, this);
    passkeyPrompt_->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the sheet by any means is "Not Now".
    QObject::connect(passkeyPrompt_, &QDialog::finished, this,
                     [this] { store().account().dismissPostRegistrationPasskeyPrompt(); });
    passkeyPrompt_->open();
  }
  const auto& account = store().accountSession();
  passkeyPrompt_->update(account.isPasskeyOperationBusy(), account.passkeyErrorMessage());
}

void ContentView::refreshDialogs() {
  // The plain server action alert.
  const auto alert = store().presentedPlainServerActionAlert();
  if (!alert && alert_) alert_->deleteLater();
  // The id decides whether this alert is already on screen, so repeated refreshes don't open it
  // again. The button handler keeps its own copy of the id and therefore dismisses the alert it
  // was opened for, even if a newer one has arrived.
  if (alert && alertID_ != alert->id) {
    if (alert_) alert_->deleteLater();
    alertID_ = alert->id;
    auto* box = new QMessageBox(QMessageBox::Warning, qs(alert->title), qs(alert->message), QMessageBox::Ok, this);
    box->setObjectName("server-action-alert");
    // The page has no Refresh Projects control: the refusal says where its two values are.
    if (alert->message == BuildAcceleratorSelectionRefusal::message)
      box->setInformativeText(qs(std::string(BuildAcceleratorSelectionRefusal::whereToChoose)));
    QObject::connect(box, &QMessageBox::buttonClicked,
                     [this, id = alert->id] { store().dismissServerActionAlert(id); });
    alert_ = box;
    box->open();
  }
  if (!alert) alertID_.clear();

  // The failure-details sheet, while the current alert carries details.
  const auto& current = store().serverActionSafetyAlert();
  const bool detailed = current && current->details;
  // A sheet belongs to one alert id. When the details go away or another alert takes over, the old
  // sheet is removed here and the next block opens a new one if it is needed.
  if (failureSheet_ && (!detailed || failureSheet_->alertID() != current->id)) {
    failureSheet_->disconnect();
    failureSheet_->deleteLater();
    failureSheet_.clear();
  }
  if (detailed && !failureSheet_) {
    failureSheet_ = new FailureDetailsSheet(store(), *current, this);
    failureSheet_->setAttribute(Qt::WA_DeleteOnClose);
    failureSheet_->open();
  }

  // The guarded command, the project deletion, a clone on a nearly full volume, the database restore
  // and the approved SQL ask before they run; closing the dialog is Cancel.
  std::string key;
  // The chain below sets a priority: command, deletion, clone, restore, SQL. If a deletion and a
  // clone are both pending, only the deletion is asked about, and the clone gets its turn on a
  // refresh after the deletion is cleared. The lambdas capture the pending record by value, so
  // what runs is what the dialog showed.
  QString title, message, action;
  std::function<void()> run, cancel;
  if (const auto& command = store().commandToConfirm()) {
    key = "command:" + command->id;
    title = "Run guarded command?";
    action = qs("Run " + command->title);
    run = [this, commandTemplate = *command] {
      // The settings are loaded when the user confirms, not when the dialog opens, so a project
      // root or dry-run choice changed in between counts.
      const auto settings = StoredCommandSettings::load(store().userDefaults());
      store().commandGrid().runConfirmed(commandTemplate, settings.projectRoot, settings.effectiveApplicationName(),
                                         settings.configPath, settings.dryRun);
      store().commandToConfirm.set(std::nullopt);
    };
    cancel = [this] { store().commandToConfirm.set(std::nullopt); };
  } else if (const auto& deletion = store().projectDelete().projectDeleteToConfirm()) {
    key = "delete:" + deletion->id;
    title = "Delete project folder?";
    message = qs(deletion->projectRoot);
    action = qs("Delete " + deletion->projectName);
    run = [this, record = *deletion] {
      store().projectDelete().runConfirmedProjectDelete(record);
      store().projectDelete().projectDeleteToConfirm.set(std::nullopt);
    };
    cancel = [this] { store().projectDelete().projectDeleteToConfirm.set(std::nullopt); };
  } else if (const auto& clone = store().projectClone().projectCloneToConfirm()) {
    key = "clone:" + clone->id;
    title = "Clone with low disk space?";
    message = qs(clone->message());
    action = qs("Clone " + clone->ide.displayName());
    run = [this, record = *clone] {
      // Cleared before the restore check so that the early return also leaves no pending clone
      // behind to ask about again.
      store().projectClone().projectCloneToConfirm.set(std::nullopt);
      if (store().database().blockActiveDatabaseRestore(record.ide.projectRoot(), record.ide.displayName(),
                                                        "Clone Project"))
        return;
      store().projectClone().runProjectClone(record.projectRoot, store().projectCloneKey(record.ide), record.ide,
                                             record.dryRun);
    };
    cancel = [this] { store().projectClone().projectCloneToConfirm.set(std::nullopt); };
  } else if (const auto& restore = store().database().databaseRestoreToConfirm()) {
    key = "restore:" + restore->id;
    title = "Restore database?";
    message = qs(databaseRestoreConfirmationMessage(*restore));
    action = "Restore Database";
    run = [this, record = *restore] { store().database().runConfirmedDatabaseRestore(record); };
    cancel = [this] { store().database().dismissDatabaseRestoreConfirmation(); };
  } else if (const auto& apply = store().sql().sqlApplyToConfirm()) {
    key = "sql-apply:" + apply->id;
    title = "Run approved SQL snapshot?";
    message = qs(sqlApplyConfirmationMessage(*apply));
    action = qs(sqlApplyConfirmationButtonTitle(*apply));
    run = [this, record = *apply] { store().sql().runConfirmedSQLApply(record); };
    cancel = [this] {
      store().sql().sqlApplyToConfirm.set(std::nullopt);
      store().statusText.set("SQL Apply cancelled");
    };
  }
  // The key joins the kind and the id, so equal ids of different kinds stay apart. The same key
  // leaves the open dialog alone, and an empty key matching an empty one means there is nothing to
  // do.
  if (key == confirmationKey_) return;
  confirmationKey_ = key;
  if (confirmation_) {
    // Without the disconnect, the old dialog could still report finished and run its cancel. If
    // clone A gives way to clone B, that cancel would clear B, because both use the same store
    // field.
    confirmation_->disconnect();
    confirmation_->deleteLater();
  }
  if (key.empty()) return;
  // The title is given twice because macOS does not show a message box's window title; the second
  // copy is the bold text the user reads.
  auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
  box->setObjectName("confirmation-dialog");
  box->setInformativeText(message);
  auto* destructive = box->addButton(action, QMessageBox::DestructiveRole);
  destructive->setObjectName("confirmation-destructive");
  auto* cancelButton = box->addButton("Cancel", QMessageBox::RejectRole);
  cancelButton->setObjectName("confirmation-cancel");
  // Each of these deletes, overwrites or runs something that can't be taken back: Return cancels.
  box->setDefaultButton(cancelButton);
  box->setEscapeButton(cancelButton);
  // Only a click on the destructive button runs the action. Escape, Return on the default button
  // or closing the dialog any other way ends in cancel().
  QObject::connect(box, &QMessageBox::finished, [box, destructive, run, cancel] {
    if (box->clickedButton() == destructive)
      run();
    else
      cancel();
  });
  confirmation_ = box;
  box->open();
}

// Tells the store when the project root or application name differs from the last pass. Other
// settings, such as dry run, are not compared and cause no update.
void ContentView::refreshPollingContext() {
  const auto settings = StoredCommandSettings::load(store().userDefaults());
  if (pollingSettings_ && pollingSettings_->projectRoot == settings.projectRoot &&
      pollingSettings_->applicationName == settings.applicationName)
    return;
  // Read before the assignment below, which would make it true every time. The first pass thus
  // only records the settings, and later differences are sent on.
  const bool changed = pollingSettings_.has_value();
  pollingSettings_ = settings;
  if (changed) store().updateProcessPollingContext(settings.projectRoot, settings.effectiveApplicationName());
}

void ContentView::refreshBuildAcceleratorPreloadSelection() {
  auto selection = std::pair{projectsSelection_.selectedProjectID,
                             StoredCommandSettings::load(store().userDefaults()).dryRun};
  if (preloadSelection_ == selection) return;
  // Stored before the update call, so a refresh set off by that call finds the pair unchanged and
  // stops above instead of repeating it.
  preloadSelection_ = selection;
  updateBuildAcceleratorPreloadSelection(store(), selection.first, selection.second);
}

void ContentView::chooseProjectImportSource() {
  // The plus button is disabled during an import, but that state is only as fresh as the last bar
  // build, so it is checked again here.
  if (store().projectImport().isImportingProject()) return;
  auto* dialog = new QFileDialog(this, "Add Project");
  dialog->setObjectName("project-import-panel");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, false);
  dialog->setNameFilter("Project folders and ZIP archives (*.zip)");
  dialog->setLabelText(QFileDialog::Accept, "Add");
  dialog->setToolTip("Choose a supported project folder or ZIP archive.");
  QObject::connect(dialog, &QFileDialog::fileSelected, [this](const QString& file) {
    if (!file.isEmpty()) store().projectImport().importProject({file.toStdString()});
  });
  // open() returns at once, so the result arrives later through fileSelected; a cancelled dialog
  // never emits it and nothing is imported.
  dialog->open();
}

void ContentView::setDropTarget(bool isTarget) {
  dropOverlay_->setVisible(isTarget);
  // Account screens and pages may have been created after the overlay and would then lie above it,
  // so it is raised each time it is shown.
  if (isTarget) dropOverlay_->raise();
}

void ContentView::dragEnterEvent(QDragEnterEvent* event) {
  // Drags are taken only over the workspace and only with at least one local file. Without
  // acceptance here, Qt sends no drop for that drag.
  if (root_->currentWidget() != workspace_ || localFiles(event->mimeData()).empty()) return;
  event->acceptProposedAction();
  setDropTarget(true);
}

void ContentView::dragLeaveEvent(QDragLeaveEvent*) { setDropTarget(false); }

void ContentView::dropEvent(QDropEvent* event) {
  // A drop is not followed by a drag-leave event, so the overlay must be hidden here, before any
  // early return.
  setDropTarget(false);
  const auto files = localFiles(event->mimeData());
  if (files.empty()) return;
  // The drop is accepted only if the import was taken on, so the drag source isn't told of success
  // after a refusal.
  if (store().projectImport().importProject(files)) event->acceptProposedAction();
}

void ContentView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A light or dark switch builds the bar anew with that scheme's materials.
  if (event->type() == QEvent::PaletteChange && topBarState_) {
    // Clearing the state makes the next refreshTopBar() rebuild even though nothing else changed.
    // Behind an account screen, the rebuild waits until the workspace is shown again.
    topBarState_.reset();
    if (root_->currentWidget() == workspace_) refreshTopBar();
  }
}

void ContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The overlay keeps 8 points clear on each side: an 800 by 600 view gives 784 by 584 at (8, 8).
  dropOverlay_->setGeometry(rect().adjusted(8, 8, -8, -8));
  // Any resize ends the wait, but only if one was asked for; a resize during a hold that is not
  // yet measured leaves the frames held.
  if (awaitsResize_) releasePageFrames();
}

// Stops the page from painting. Holds do not nest: a second call changes nothing, and a single
// release ends them all.
void ContentView::holdPageFrames() {
  if (!holdsPageFrames_) pageHolder_->setUpdatesEnabled(false);
  holdsPageFrames_ = true;
}

// Reached from the resize, the timer or the measurement, whichever comes first. Later calls find
// nothing held and return, so the order doesn't matter. Turning updates back on makes Qt repaint
// the page in its new layout.
void ContentView::releasePageFrames() {
  awaitsResize_ = false;
  releaseFallback_->stop();
  if (!holdsPageFrames_) return;
  holdsPageFrames_ = false;
  pageHolder_->setUpdatesEnabled(true);
}

}  // namespace velmora::mac
