/*
 * Runs the sign-in card as a loop between the store and the rules in screen_. refresh() compares a
 * store snapshot with the values it remembered, lets the screen react and passes the resulting
 * effects to run(). run() performs the store calls, schedules focus, rebuilds the step's widgets
 * if the kind of content changed, and ends in update(), which writes the snapshot into the
 * widgets. Key presses and focus changes enter through eventFilter(). Passkey results arrive later
 * through callbacks, which check that the view still exists and that their request is still the
 * newest.
 */
#include "account/auth_view.hpp"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QVBoxLayout>

#include "account/account_sheets.hpp"
#include "account/auth_view_widgets.hpp"
#include "account/legal_documents_view.hpp"
#include "account/pending_login_code_input.hpp"
#include "app_icons.hpp"
#include "password_visibility_field.hpp"

namespace velmora::mac {

using namespace auth_widgets;
using Step = AuthenticationStep;
using Mode = AuthenticationMode;

namespace {

// The sign-in window as the passkey coordinator sees it.
class WindowAnchor final : public PasskeyPresentationAnchor {
 public:
  explicit WindowAnchor(QWidget* view) : view_(view) {}
  bool isVisible() const override { return view_ && view_->window()->isVisible(); }

 private:
  // The anchor is shared and may outlive the view; this pointer then turns null and isVisible()
  // answers false.
  QPointer<QWidget> view_;
};

}  // namespace

// Builds only the fixed frame: background, scroll area, card and header. The step's own widgets
// come from the refresh() at the end.
AuthView::AuthView(std::shared_ptr<AuthViewStoreLink> link, AuthenticationFlowState flow, QWidget* parent)
    : QWidget(parent), link_(std::move(link)), screen_(std::move(flow)) {
  setObjectName("account-authentication");
  background_ = new AuthAtmosphericBackground(this);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Both the scroll area and its viewport must be transparent, or they would cover the background
  // painted behind them.
  scroll_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* holder = new QWidget;
  holder_ = holder;
  holder->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(32, 32, 32, 32);
  column->addStretch(1);
  card_ = new AccountCardSurface(32, holder);
  card_->setObjectName("authentication-form");
  // The extra 36 is the 18-pixel shadow margin on both sides. At the maximum of 484, the layout
  // margins of 50 a side leave 384 for the content.
  card_->setMaximumWidth(448 + 36);
  card_->setMinimumWidth(360);
  cardLayout_ = new QVBoxLayout(card_);
  // The surface paints its shadow inside these margins.
  cardLayout_->setContentsMargins(18 + 32, 10 + 30, 18 + 32, 26 + 30);
  cardLayout_->setSpacing(18);
  auto* header = new QVBoxLayout;
  header->setSpacing(12);
  icon_ = new QLabel(card_);
  icon_->setFixedSize(68, 68);
  icon_->setAccessibleName(QString());
  if (const auto& icon = VelmoraAppIcons::cachedApplicationIcon()) icon_->setPixmap(icon->pixmap(68, 68));
  else icon_->hide();  // a program outside the bundle has no icon to show
  header->addWidget(icon_, 0, Qt::AlignHCenter);
  title_ = new QLabel(card_);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  subtitle_ = new QLabel(card_);
  subtitle_->setAlignment(Qt::AlignCenter);
  subtitle_->setWordWrap(true);
  setAccountSecondaryColor(subtitle_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  header->addLayout(titles);
  cardLayout_->addLayout(header);
  column->addWidget(card_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  scroll_->setWidget(holder);
  stack->addWidget(scroll_);
  background_->lower();
  card_->installEventFilter(this);
  pendingClock_.setInterval(1000);
  // Runs only in the pending step. It calls update() rather than refresh(), so a tick redraws the
  // step without running the change handlers.
  QObject::connect(&pendingClock_, &QTimer::timeout, this, [this] { update(link_->read()); });
  // These values are the baseline for refresh(). Without them the first refresh would take the
  // state the screen opened with for a change; a login already pending, for example, would be
  // handled as if it had just appeared.
  const auto store = link_->read();
  lastServerURL_ = store.accountServerURL;
  lastDocuments_ = store.legalDocuments;
  lastRevision_ = store.legalAcknowledgementRevision;
  lastPendingID_ = store.pendingLogin() ? std::optional(store.pendingLogin()->id) : std::nullopt;
  lastPendingExpiry_ = store.pendingLogin() ? std::optional(store.pendingLogin()->expiresAt) : std::nullopt;
  lastAccountBusy_ = store.isAccountAuthBusy;
  // Shown: the documents are loaded for the server in use, fresh when creating an account.
  link_->perform({.kind = AuthStoreCall::Kind::loadAccountLegalDocuments,
                  .forceRefresh = screen_.flow.mode() == Mode::createAccount});
  // Must come last: content_ is still empty, so it differs from whatever step applies and run()
  // builds the first body.
  refresh();
}

AuthView::~AuthView() {
  // The screen goes: a passkey request it started goes with it.
  AuthEffects effects = screen_.resetAuthenticationPresentation();
  // Raised before the calls below, so an outcome delivered while they run already counts as
  // cancelled. The calls go straight to the link because run() would also rebuild widgets in a
  // view that is being destroyed.
  ++passkeyGeneration_;
  for (const auto& call : effects.calls) link_->perform(call);
}

void AuthView::setSettings(AccountScreenSettings settings) {
  settings_ = settings;
  background_->setReduceTransparency(settings.reduceTransparency);
  card_->setSettings(settings);
}

void AuthView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The link receives only a weak pointer, so this member keeps the anchor alive. It is made once
  // and handed over again on each show.
  if (!anchor_) anchor_ = std::make_shared<WindowAnchor>(this);
  link_->setPasskeyPresentationAnchor(anchor_);
  background_->setGeometry(rect());
  // The window's geometry settles after it is exposed: the first focus waits one turn.
  QTimer::singleShot(0, this, [this] {
    const auto store = link_->read();
    if (const auto field = screen_.takeInitialFocus(store)) deferFocus(*field);
  });
}

void AuthView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  background_->setGeometry(rect());
  fitContent();
}

void AuthView::fitContent() {
  // Setting a minimum height can cause further resizes that lead back here; a nested call returns
  // at once, and the guard restores the flag on every way out.
  if (fitting_) return;
  const QScopedValueRollback<bool> guard(fitting_, true);
  // A scroll area does not ask its content for height-for-width: without this, wrapped labels
  // count one line and the card is squeezed.
  if (body_ && body_->width() > 0 && body_->layout()->hasHeightForWidth())
    body_->setMinimumHeight(body_->layout()->totalHeightForWidth(body_->width()));
  // The card comes after the body because its height includes the body's new minimum.
  if (card_->width() > 0 && cardLayout_->hasHeightForWidth())
    card_->setMinimumHeight(cardLayout_->totalHeightForWidth(card_->width()));
}

// A pending login wins over the flow's step. A step and its busy form share one content, such as
// password and submittingPassword, so starting a request does not rebuild the fields the user has
// just filled in.
AuthView::Content AuthView::contentFor(const AuthStoreView& store) const {
  if (store.pendingLogin()) return Content::pending;
  switch (screen_.flow.step()) {
    case Step::identifier:
    case Step::discoveringCredentials:
    case Step::requestingPasskey: return Content::identifier;
    case Step::password:
    case Step::submittingPassword: return Content::password;
    case Step::registrationDetails:
    case Step::creatingAccount: return Content::registration;
    case Step::registrationAccepted: return Content::accepted;
    case Step::completed: return Content::none;
  }
  return Content::none;
}

void AuthView::refresh() {
  // The handlers and the link calls below may report a store change before they return; such a
  // nested refresh is dropped. run() reads the store again at the end, so the widgets still show
  // the latest state.
  if (refreshing_) return;
  refreshing_ = true;
  const auto store = link_->read();
  // The change handlers, in the order the screen declares them.
  if (store.legalDocuments != lastDocuments_) {
    lastDocuments_ = store.legalDocuments;
    screen_.handleLegalDocumentsChange();
  }
  if (store.legalAcknowledgementRevision != lastRevision_) {
    lastRevision_ = store.legalAcknowledgementRevision;
    // An acknowledgement given for an earlier revision does not carry over to the new one.
    screen_.legalDocumentsAcknowledged = false;
    screen_.legalValidationMessage.reset();
  }
  AuthEffects effects;
  // The refresh coalesces store changes: a sign-in or registration that began and ended between
  // two refreshes leaves no busy edge to see, and its end would never be taken.
  const auto step = screen_.flow.step();
  // Example: the step is submittingPassword while the remembered and the current busy flags are
  // both false. Comparing the flags shows no change, yet the step still waits for its end, so the
  // handler is run with false.
  const bool endedUnseen = !store.isAccountAuthBusy && !lastAccountBusy_.value_or(false) &&
                           (step == AuthenticationStep::submittingPassword || step == AuthenticationStep::creatingAccount);
  if (lastAccountBusy_ != store.isAccountAuthBusy || endedUnseen) {
    lastAccountBusy_ = store.isAccountAuthBusy;
    effects = screen_.handleAccountBusyChange(store.isAccountAuthBusy, store);
  }
  const auto pendingID = store.pendingLogin() ? std::optional(store.pendingLogin()->id) : std::nullopt;
  if (pendingID != lastPendingID_) {
    lastPendingID_ = pendingID;
    auto more = screen_.handlePendingLoginChange(pendingID, store);
    // A focus wish from the pending-login change replaces the one from the busy change.
    if (more.deferredFocus) effects.deferredFocus = more.deferredFocus;
  }
  const auto expiry = store.pendingLogin() ? std::optional(store.pendingLogin()->expiresAt) : std::nullopt;
  if (expiry != lastPendingExpiry_) {
    lastPendingExpiry_ = expiry;
    // The expiry is compared apart from the id: the same login with a new expiry must also drop
    // the digits typed so far, and the id check above would miss it.
    screen_.pendingLoginCodeEntry = {};
  }
  if (store.accountServerURL != lastServerURL_) {
    lastServerURL_ = store.accountServerURL;
    link_->perform({.kind = AuthStoreCall::Kind::loadAccountLegalDocuments,
                    .forceRefresh = screen_.flow.mode() == Mode::createAccount});
  }
  if (recovery_) {
    const auto recovery = link_->passwordRecovery();
    recovery_->update(recovery.state, recovery.message);
  }
  // Cleared before run(), so a store change caused by its calls can start a full refresh.
  refreshing_ = false;
  run(std::move(effects));
}

// Performs the calls in order, then sees to focus, the recovery sheet and the widgets. Empty
// effects are valid and simply redraw from the current store.
void AuthView::run(AuthEffects effects) {
  for (const auto& call : effects.calls) {
    if (call.kind == AuthStoreCall::Kind::signInWithPasskey) {
      startPasskey(call);
    } else if (call.kind == AuthStoreCall::Kind::cancelRegistrationContinuationForManualSignIn) {
      // The answer decides what follows, so the screen's new effects replace the rest of this
      // list; the nested run() does the focus and the redraw.
      auto next = screen_.proceedToSignInAfterAcceptedRegistration(link_->cancelRegistrationContinuationForManualSignIn());
      run(std::move(next));
      return;
    } else {
      // Raised before the call, so an outcome that arrives during the cancel is already out of
      // date.
      if (call.kind == AuthStoreCall::Kind::cancelPasskeySignIn) ++passkeyGeneration_;
      link_->perform(call);
    }
  }
  // Only scheduled here; it takes effect on a later turn, when the rebuild below has created the
  // new step's fields.
  if (effects.deferredFocus) deferFocus(*effects.deferredFocus);
  if (effects.presentsPasswordRecovery) presentPasswordRecovery();
  const auto store = link_->read();
  const auto content = contentFor(store);
  if (content != content_) rebuild(store);
  update(store);
}

void AuthView::presentPasswordRecovery() {
  if (recovery_) return;
  QPointer<AuthView> self(this);
  PasswordRecoveryView::Actions actions{[self] {
                                          if (self) self->link_->resetPasswordRecoveryFlow();
                                        },
                                        [self](const std::string& email) {
                                          if (self) self->link_->requestPasswordRecovery(email);
                                        }};
  // The sheet belongs to the window, not to this view, and can outlive it; that is why its actions
  // check self first.
  recovery_ = new PasswordRecoveryView(screen_.flow.email(), std::move(actions), window());
  // Closing deletes the sheet, which clears recovery_ and lets the next request open a new one.
  recovery_->setAttribute(Qt::WA_DeleteOnClose);
  const auto state = link_->passwordRecovery();
  recovery_->update(state.state, state.message);
  recovery_->open();
}

void AuthView::startPasskey(const AuthStoreCall& call) {
  // Each request takes a new number. If this one gets 1 and a cancel raises the counter to 2, its
  // outcome finds 1 != 2 and is passed on as cancelled.
  const std::uint64_t generation = ++passkeyGeneration_;
  QPointer<AuthView> self(this);
  // Copied because the call belongs to run()'s effects, which may be gone when the callbacks fire.
  // Without an attempt, both callbacks do nothing.
  const auto attempt = call.attempt;
  link_->signInWithPasskey(
      call.email, call.interactive,
      [self, attempt] {
        if (!self || !attempt) return;
        self->screen_.markPasskeyRequesting(*attempt);
        self->run({});
      },
      [self, attempt, generation](PasskeySignInOutcome outcome) {
        if (!self || !attempt) return;
        // A newer request or a cancel since then: this result belongs to a cancelled task.
        const bool cancelled = generation != self->passkeyGeneration_;
        self->run(self->screen_.finishPasskeySignIn(*attempt, outcome, cancelled));
      });
}

void AuthView::deferFocus(AuthField field) {
  QPointer<AuthView> self(this);
  QTimer::singleShot(0, this, [self, field] {
    if (!self) return;
    // The store is read again here, since the step may have changed after the focus was requested.
    self->screen_.applyDeferredFocus(field, self->link_->read());
    self->applyFocus();
  });
}

void AuthView::applyFocus() {
  const auto focus = screen_.focusedField;
  if (!focus) return;
  QWidget* target = nullptr;
  switch (*focus) {
    case AuthField::email: target = email_; break;
    case AuthField::password: target = passwordField_ ? passwordField_->content() : nullptr; break;
    case AuthField::confirmPassword: target = confirmField_ ? confirmField_->content() : nullptr; break;
    case AuthField::firstName: target = firstName_; break;
    case AuthField::lastName: target = lastName_; break;
    case AuthField::legalAcknowledgement: target = legalRow_ ? legalRow_->checkbox() : nullptr; break;
    case AuthField::pendingConfirmation:
      // The code input places the focus among its own boxes, so there is no single target to set
      // below.
      if (code_) code_->synchronizeFocus(true);
      return;
  }
  if (target && target->isEnabled() && !target->hasFocus()) target->setFocus(Qt::OtherFocusReason);
}

// Prefers the text now in the field, so a submit uses what the user sees; the screen's copy serves
// when the step has no such field.
std::string AuthView::livePassword() const {
  if (passwordField_)
    if (auto* field = qobject_cast<QLineEdit*>(passwordField_->content())) return field->text().toStdString();
  return screen_.passwordInput;
}

std::string AuthView::liveConfirmation() const {
  if (confirmField_)
    if (auto* field = qobject_cast<QLineEdit*>(confirmField_->content())) return field->text().toStdString();
  return screen_.confirmPassword;
}

bool AuthView::eventFilter(QObject* watched, QEvent* event) {
  // The card's width settles in layout passes after a step change: its height follows each.
  if (watched == card_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
    // Waits one turn so that the heights are set after the current layout pass, not inside it.
    QTimer::singleShot(0, this, [this] { fitContent(); });
    return QWidget::eventFilter(watched, event);
  }
  // Absent fields are null pointers and never equal the watched object, so only fields of the
  // current step can match.
  const auto fieldOf = [&]() -> std::optional<AuthField> {
    if (watched == email_) return AuthField::email;
    if (passwordField_ && watched == passwordField_->content()) return AuthField::password;
    if (confirmField_ && watched == confirmField_->content()) return AuthField::confirmPassword;
    if (watched == firstName_) return AuthField::firstName;
    if (watched == lastName_) return AuthField::lastName;
    if (legalRow_ && watched == legalRow_->checkbox()) return AuthField::legalAcknowledgement;
    return std::nullopt;
  };
  if (event->type() == QEvent::FocusIn) {
    if (const auto field = fieldOf()) screen_.handleFocusChange(field);
  } else if (event->type() == QEvent::FocusOut) {
    // Clears the focus only if the screen still records this field. When it has already chosen the
    // next one, such as password while the e-mail field loses focus, that choice stays.
    if (const auto field = fieldOf(); field && screen_.focusedField == field) {
      screen_.handleFocusChange(std::nullopt);
      // Delayed so that the next field's FocusIn, which follows directly, is recorded before the
      // redraw.
      QTimer::singleShot(0, this, [this] { update(link_->read()); });
    }
  } else if (event->type() == QEvent::KeyPress) {
    const auto key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && fieldOf()) {
      run(screen_.handleSubmit(link_->read(), livePassword(), liveConfirmation()));
      // The key is consumed here, so neither the field nor a parent acts on the same press again.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void AuthView::rebuild(const AuthStoreView& store) {
  content_ = contentFor(store);
  if (body_) {
    // Out of the view at once (a lookup by name finds only the new step); deleted later, since the
    // button whose click rebuilt the step may still be on the stack.
    cardLayout_->removeWidget(body_);
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  body_ = new QWidget(card_);
  body_->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  // Stopped for each new step and started again only for a pending login, the one step that needs
  // a tick.
  pendingClock_.stop();
  if (*content_ == Content::pending) {
    // The dereference relies on contentFor() having chosen pending from this same snapshot, which
    // it does only when a login is present.
    column->addWidget(buildPending(*store.pendingLogin()));
    pendingClock_.start();
  } else {
    switch (*content_) {
      case Content::identifier: column->addWidget(buildIdentifier()); break;
      case Content::password: column->addWidget(buildPassword()); break;
      case Content::registration: column->addWidget(buildRegistration()); break;
      case Content::accepted: column->addWidget(buildAccepted()); break;
      default: break;
    }
    if (*content_ == Content::accepted) addAcceptedAction(column);
    else if (*content_ != Content::none) addFormActions(column);
  }
  cardLayout_->addWidget(body_);
  body_->show();
}

void AuthView::announce(const QString& text) {
  if (text.isEmpty()) return;
  QAccessibleEvent event(feedback_ ? static_cast<QObject*>(feedback_) : this, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

// Writes one snapshot into the existing widgets and does not choose the step: run() rebuilds first
// when the content has changed. The pending clock and a loss of focus call it alone.
void AuthView::update(const AuthStoreView& store) {
  const bool busy = screen_.isBusy(store);
  title_->setText(qs(screen_.headerTitle(store)));
  subtitle_->setText(qs(screen_.headerSubtitle(store)));
  updateCredentialFields(store, busy);
  updateRegistration(store, busy);
  updateFormActions(store, busy);
  updateAccepted(store);
  if (const auto* login = store.pendingLogin()) updatePending(*login, store, busy);
  // Comes after the texts are set, since a new text may wrap to a different number of lines.
  fitContent();
  // Announcements: progress whenever busy turns on, feedback whenever it changes.
  if (busy && lastBusy_ != busy) announce("Authentication in progress.");
  // Empty at first, which differs from true, so a screen that opens busy is announced; the
  // repeated updates that follow are not.
  lastBusy_ = busy;
  const auto announced = screen_.announcedFeedbackMessage(store);
  if (announced != lastAnnounced_) {
    // Also remembered when there is no message, so the same text is announced again if it returns
    // after being cleared.
    lastAnnounced_ = announced;
    if (announced) announce(qs(*announced));
  }
}

}  // namespace velmora::mac
