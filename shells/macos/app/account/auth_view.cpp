#include "account/auth_view.hpp"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>

#include "account/account_status_views.hpp"
#include "account/legal_documents_view.hpp"
#include "account/pending_login_code_input.hpp"
#include "app_icons.hpp"
#include "overview_controls.hpp"
#include "password_visibility_field.hpp"

namespace velmora::mac {

namespace P = OverviewAppearancePalette;
using Step = AuthenticationStep;
using Mode = AuthenticationMode;

namespace {

// The sign-in window as the passkey coordinator sees it.
class WindowAnchor final : public PasskeyPresentationAnchor {
 public:
  explicit WindowAnchor(QWidget* view) : view_(view) {}
  bool isVisible() const override { return view_ && view_->window()->isVisible(); }

 private:
  QPointer<QWidget> view_;
};

QString qs(const std::string& text) { return QString::fromStdString(text); }

QPixmap feedbackSymbol(bool envelope, qreal scale) {
  QPixmap pixmap(QSize(14, 14) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (envelope) {
    p.setPen(QPen(accountAccentColor(), 1.3));
    p.drawRoundedRect(QRectF(1, 3, 12, 9), 1.5, 1.5);
    p.drawPolyline(QPolygonF({QPointF(1.5, 3.5), QPointF(7, 8), QPointF(12.5, 3.5)}));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 59, 48));
    p.drawEllipse(QRectF(0.5, 0.5, 13, 13));
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7, 3.8), QPointF(7, 8));
    p.drawPoint(QPointF(7, 10.6));
  }
  return pixmap;
}

void setSecondary(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, P::secondaryLabel(label->palette()));
  label->setPalette(palette);
}

QLabel* wrappedLabel(const QString& text, QWidget* parent, bool secondary = true) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  if (secondary) setSecondary(label);
  return label;
}

QLabel* errorLabel(const QString& identifier, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(identifier);
  label->setWordWrap(true);
  QPalette red = label->palette();
  red.setColor(QPalette::WindowText, QColor(255, 59, 48));
  label->setPalette(red);
  label->hide();
  return label;
}

void showMessage(QLabel* label, const std::optional<std::string>& message) {
  if (!label) return;
  label->setVisible(message.has_value());
  if (message && label->text() != qs(*message)) {
    label->setText(qs(*message));
    label->setAccessibleName(label->text());
  }
}

// The secure fields keep their typed text out of every accessible text.
void makeSecure(QLineEdit* field, bool revealed) {
  field->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
}

}  // namespace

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
  scroll_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* holder = new QWidget;
  holder_ = holder;
  holder->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(32, 32, 32, 32);
  column->addStretch(1);
  card_ = new AccountCardSurface(32, holder);
  card_->setObjectName("authentication-form");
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
  setSecondary(subtitle_);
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
  QObject::connect(&pendingClock_, &QTimer::timeout, this, [this] { update(link_->read()); });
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
  refresh();
}

AuthView::~AuthView() {
  // The screen goes: a passkey request it started goes with it.
  AuthEffects effects = screen_.resetAuthenticationPresentation();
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
  if (fitting_) return;
  const QScopedValueRollback<bool> guard(fitting_, true);
  // A scroll area does not ask its content for height-for-width: without this, wrapped labels
  // count one line and the card is squeezed.
  if (body_ && body_->width() > 0 && body_->layout()->hasHeightForWidth())
    body_->setMinimumHeight(body_->layout()->totalHeightForWidth(body_->width()));
  if (card_->width() > 0 && cardLayout_->hasHeightForWidth())
    card_->setMinimumHeight(cardLayout_->totalHeightForWidth(card_->width()));
}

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
    screen_.legalDocumentsAcknowledged = false;
    screen_.legalValidationMessage.reset();
  }
  AuthEffects effects;
  if (lastAccountBusy_ != store.isAccountAuthBusy) {
    lastAccountBusy_ = store.isAccountAuthBusy;
    effects = screen_.handleAccountBusyChange(store.isAccountAuthBusy, store);
  }
  const auto pendingID = store.pendingLogin() ? std::optional(store.pendingLogin()->id) : std::nullopt;
  if (pendingID != lastPendingID_) {
    lastPendingID_ = pendingID;
    auto more = screen_.handlePendingLoginChange(pendingID, store);
    if (more.deferredFocus) effects.deferredFocus = more.deferredFocus;
  }
  const auto expiry = store.pendingLogin() ? std::optional(store.pendingLogin()->expiresAt) : std::nullopt;
  if (expiry != lastPendingExpiry_) {
    lastPendingExpiry_ = expiry;
    screen_.pendingLoginCodeEntry = {};
  }
  if (store.accountServerURL != lastServerURL_) {
    lastServerURL_ = store.accountServerURL;
    link_->perform({.kind = AuthStoreCall::Kind::loadAccountLegalDocuments,
                    .forceRefresh = screen_.flow.mode() == Mode::createAccount});
  }
  refreshing_ = false;
  run(std::move(effects));
}

void AuthView::run(AuthEffects effects) {
  for (const auto& call : effects.calls) {
    if (call.kind == AuthStoreCall::Kind::signInWithPasskey) {
      startPasskey(call);
    } else if (call.kind == AuthStoreCall::Kind::cancelRegistrationContinuationForManualSignIn) {
      auto next = screen_.proceedToSignInAfterAcceptedRegistration(link_->cancelRegistrationContinuationForManualSignIn());
      run(std::move(next));
      return;
    } else {
      if (call.kind == AuthStoreCall::Kind::cancelPasskeySignIn) ++passkeyGeneration_;
      link_->perform(call);
    }
  }
  if (effects.deferredFocus) deferFocus(*effects.deferredFocus);
  const auto store = link_->read();
  const auto content = contentFor(store);
  if (content != content_) rebuild(store);
  update(store);
}

void AuthView::startPasskey(const AuthStoreCall& call) {
  const std::uint64_t generation = ++passkeyGeneration_;
  QPointer<AuthView> self(this);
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
      if (code_) code_->synchronizeFocus(true);
      return;
  }
  if (target && target->isEnabled() && !target->hasFocus()) target->setFocus(Qt::OtherFocusReason);
}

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
    QTimer::singleShot(0, this, [this] { fitContent(); });
    return QWidget::eventFilter(watched, event);
  }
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
    if (const auto field = fieldOf(); field && screen_.focusedField == field) {
      screen_.handleFocusChange(std::nullopt);
      QTimer::singleShot(0, this, [this] { update(link_->read()); });
    }
  } else if (event->type() == QEvent::KeyPress) {
    const auto key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && fieldOf()) {
      run(screen_.handleSubmit(link_->read(), livePassword(), liveConfirmation()));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QLineEdit* AuthView::secureField(const QString& identifier, const QString& placeholder, const QString& hint,
                                 bool revealed, std::string* text) {
  auto* field = new QLineEdit;
  field->setObjectName(identifier);
  field->setPlaceholderText(placeholder);
  field->setAccessibleName(placeholder);
  field->setAccessibleDescription(hint);
  styleAccountTextField(field);
  makeSecure(field, revealed);
  field->setText(qs(*text));
  field->installEventFilter(this);
  return field;
}

QWidget* AuthView::labeledField(const QString& title, QWidget* content, QLabel** error,
                                const QString& errorIdentifier) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* label = new QLabel(title, box);
  QFont medium = label->font();
  medium.setWeight(QFont::Medium);
  label->setFont(medium);
  column->addWidget(label);
  column->addWidget(content);
  if (error) {
    *error = errorLabel(errorIdentifier, box);
    column->addWidget(*error);
  }
  return box;
}

QWidget* AuthView::buildIdentifier() {
  auto* email = new QLineEdit;
  email->setObjectName("auth-email");
  email->setPlaceholderText("name@example.com");
  email->setAccessibleName("Email");
  email->setAccessibleDescription("Enter the email address for your Velmora account");
  styleAccountTextField(email);
  email->setText(qs(screen_.flow.email()));
  email->installEventFilter(this);
  QObject::connect(email, &QLineEdit::textEdited, this,
                   [this](const QString& text) { run(screen_.setEmail(text.toStdString())); });
  email_ = email;
  QLabel* error = nullptr;
  auto* field = labeledField("Email", email, &error, "auth-email-error");
  emailError_ = error;
  return field;
}

QWidget* AuthView::buildPassword() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* summary = new QHBoxLayout;
  summary->setContentsMargins(0, 2, 0, 2);
  summary->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* caption = wrappedLabel("Account", box);
  accountEmail_ = new QLabel(box);
  accountEmail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(caption);
  texts->addWidget(accountEmail_);
  summary->addLayout(texts, 1);
  change_ = new QPushButton("Change", box);
  change_->setObjectName("auth-change-account");
  change_->setToolTip("Change account email");
  change_->setAccessibleName("Change account");
  styleAccountLinkButton(change_);
  QObject::connect(change_, &QPushButton::clicked, this, [this] { run(screen_.changeAccount()); });
  summary->addWidget(change_);
  column->addLayout(summary);
  auto* field = new PasswordVisibilityField(
      "auth-password-visibility-toggle",
      [this](bool revealed) -> QWidget* {
        auto* line = secureField("auth-password", "Password", "Enter the password for this account", revealed,
                                 &screen_.passwordInput);
        QObject::connect(line, &QLineEdit::textEdited, this,
                         [this](const QString& text) { run(screen_.handlePasswordChange(text.toStdString())); });
        return line;
      },
      [this](bool) {
        run(screen_.handlePasswordChange(livePassword()));
        deferFocus(AuthField::password);
      });
  passwordField_ = field;
  QLabel* error = nullptr;
  column->addWidget(labeledField("Password", field, &error, "auth-password-error"));
  passwordError_ = error;
  return box;
}

QWidget* AuthView::buildRegistration() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(15);
  auto* email = new QLineEdit;
  email->setObjectName("auth-email");
  email->setPlaceholderText("name@example.com");
  email->setAccessibleName("Email");
  email->setAccessibleDescription("Enter the email address for your new Velmora account");
  styleAccountTextField(email);
  email->setText(qs(screen_.flow.email()));
  email->installEventFilter(this);
  QObject::connect(email, &QLineEdit::textEdited, this,
                   [this](const QString& text) { run(screen_.setRegistrationEmail(text.toStdString())); });
  email_ = email;
  QLabel* emailError = nullptr;
  column->addWidget(labeledField("Email", email, &emailError, "auth-email-error"));
  emailError_ = emailError;

  auto* password = new PasswordVisibilityField(
      "auth-password-visibility-toggle",
      [this](bool revealed) -> QWidget* {
        auto* line = secureField("auth-password", "Password", "Create an account password using at least 15 characters",
                                 revealed, &screen_.passwordInput);
        QObject::connect(line, &QLineEdit::textEdited, this,
                         [this](const QString& text) { run(screen_.handlePasswordChange(text.toStdString())); });
        return line;
      },
      [this](bool) {
        run(screen_.handlePasswordChange(livePassword()));
        deferFocus(AuthField::password);
      });
  passwordField_ = password;
  column->addWidget(labeledField("Password", password, nullptr, {}));
  column->addWidget(wrappedLabel("Use 15\u2013256 characters and avoid common or breached passwords.", box));
  auto* confirm = new PasswordVisibilityField(
      "auth-confirm-password-visibility-toggle",
      [this](bool revealed) -> QWidget* {
        auto* line = secureField("auth-confirm-password", "Confirm password", "Enter the same account password again",
                                 revealed, &screen_.confirmPassword);
        QObject::connect(line, &QLineEdit::textEdited, this, [this](const QString& text) {
          screen_.confirmPassword = text.toStdString();
          update(link_->read());
        });
        return line;
      },
      [this](bool) {
        screen_.confirmPassword = liveConfirmation();
        deferFocus(AuthField::confirmPassword);
      });
  confirmField_ = confirm;
  column->addWidget(labeledField("Confirm password", confirm, nullptr, {}));
  mismatch_ = wrappedLabel("Passwords do not match.", box);
  mismatch_->setAccessibleName("Passwords do not match.");
  mismatch_->hide();
  column->addWidget(mismatch_);
  auto* names = new QHBoxLayout;
  names->setSpacing(12);
  const auto nameField = [&](const QString& identifier, const QString& accessible, std::string* text) {
    auto* line = new QLineEdit;
    line->setObjectName(identifier);
    line->setPlaceholderText("Optional");
    line->setAccessibleName(accessible);
    styleAccountTextField(line);
    line->setText(qs(*text));
    line->installEventFilter(this);
    QObject::connect(line, &QLineEdit::textEdited, this, [this, text](const QString& value) {
      *text = value.toStdString();
      update(link_->read());
    });
    return line;
  };
  firstName_ = nameField("auth-first-name", "First name optional", &screen_.firstName);
  lastName_ = nameField("auth-last-name", "Last name optional", &screen_.lastName);
  names->addWidget(labeledField("First name", firstName_, nullptr, {}));
  names->addWidget(labeledField("Last name", lastName_, nullptr, {}));
  column->addLayout(names);
  legalRow_ = new AccountLegalAcknowledgementRow(
      {"auth-legal-acknowledgement", "auth-terms-link", "auth-privacy-link", "auth-legal-error"},
      [this](bool on) {
        screen_.legalDocumentsAcknowledged = on;
        if (on) screen_.legalValidationMessage.reset();
        update(link_->read());
      },
      box);
  legalRow_->checkbox()->installEventFilter(this);
  column->addWidget(legalRow_);
  legalStatus_ = new QWidget(box);
  new QVBoxLayout(legalStatus_);
  legalStatus_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(legalStatus_);
  return box;
}

QWidget* AuthView::buildAccepted() {
  auto* box = new QWidget;
  box->setObjectName("auth-registration-accepted");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* caption = wrappedLabel("Registration email", box);
  caption->setAlignment(Qt::AlignCenter);
  column->addWidget(caption);
  acceptedEmail_ = new QLabel(box);
  acceptedEmail_->setAlignment(Qt::AlignCenter);
  acceptedEmail_->setWordWrap(true);
  acceptedEmail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont headline = acceptedEmail_->font();
  headline.setBold(true);
  acceptedEmail_->setFont(headline);
  column->addWidget(acceptedEmail_);
  auto* instructions = wrappedLabel(
      "If this email isn't already registered, we'll send an activation link. Check your inbox and spam folder. "
      "If you already have an account, use Sign In instead.",
      box);
  instructions->setAlignment(Qt::AlignCenter);
  column->addWidget(instructions);
  acceptedNextStep_ = wrappedLabel({}, box, false);
  acceptedNextStep_->setAlignment(Qt::AlignCenter);
  column->addWidget(acceptedNextStep_);
  acceptedWaiting_ = makeAccountProgressIndicator(16, box);
  acceptedWaiting_->setAccessibleName("Waiting for registration completion");
  column->addWidget(acceptedWaiting_, 0, Qt::AlignHCenter);
  return box;
}

QWidget* AuthView::buildPending(const AccountPendingLogin& login) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* heading = new QLabel("Sign-in approval required", box);
  QFont semibold = heading->font();
  semibold.setWeight(QFont::DemiBold);
  heading->setFont(semibold);
  column->addWidget(heading);
  column->addWidget(wrappedLabel("Approve this sign-in in Telegram or on another trusted device. You can also enter "
                                 "the 6-digit code from your email.",
                                 box));
  if (AuthPendingLoginTiming::hasMethod(login, "email")) {
    code_ = new PendingLoginCodeInput(
        [this](const PendingLoginCodeEntry& entry) {
          screen_.pendingLoginCodeEntry = entry;
          update(link_->read());
        },
        [this](bool focused) {
          if (focused) screen_.handleFocusChange(AuthField::pendingConfirmation);
          else if (screen_.focusedField == AuthField::pendingConfirmation) screen_.handleFocusChange(std::nullopt);
        },
        [this] { run(screen_.handleSubmit(link_->read(), livePassword(), liveConfirmation())); }, box);
    column->addWidget(code_);
    auto* timing = new QHBoxLayout;
    timing->setSpacing(12);
    pendingExpiry_ = new QLabel(box);
    pendingExpiry_->setObjectName("auth-pending-login-expiry");
    timing->addWidget(pendingExpiry_);
    timing->addStretch(1);
    pendingResend_ = new QPushButton("Resend code", box);
    pendingResend_->setObjectName("auth-pending-login-resend");
    styleAccountLinkButton(pendingResend_);
    QObject::connect(pendingResend_, &QPushButton::clicked, this,
                     [this] { link_->perform({AuthStoreCall::Kind::resendPendingLoginEmailCode}); });
    pendingLimit_ = wrappedLabel("Resend limit reached", box);
    timing->addWidget(pendingResend_);
    timing->addWidget(pendingLimit_);
    column->addLayout(timing);
  }
  pendingMessage_ = wrappedLabel({}, box);
  pendingMessage_->setObjectName("auth-pending-login-message");
  column->addWidget(pendingMessage_);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  actions->addStretch(1);
  pendingBack_ = new QPushButton("Back", box);
  pendingBack_->setObjectName("auth-pending-login-back");
  pendingBack_->setShortcut(QKeySequence(Qt::Key_Escape));
  styleAccountBorderedButton(pendingBack_);
  QObject::connect(pendingBack_, &QPushButton::clicked, this, [this] { run(screen_.returnFromPendingLogin()); });
  actions->addWidget(pendingBack_);
  if (AuthPendingLoginTiming::hasMethod(login, "email")) {
    pendingApprove_ = new QPushButton("Approve", box);
    pendingApprove_->setObjectName("auth-pending-login-approve");
    styleAccountPrimaryButton(pendingApprove_, 30);
    QObject::connect(pendingApprove_, &QPushButton::clicked, this, [this] { run(screen_.approvePendingLogin()); });
    actions->addWidget(pendingApprove_);
  }
  column->addLayout(actions);
  if (AuthPendingLoginTiming::hasMethod(login, "passkey")) {
    pendingPasskey_ = new QPushButton("Use passkey instead", box);
    styleAccountLinkButton(pendingPasskey_);
    QObject::connect(pendingPasskey_, &QPushButton::clicked, this, [this] { run(screen_.usePasskeyInstead()); });
    column->addWidget(pendingPasskey_, 0, Qt::AlignLeft);
  }
  auto* progress = new QWidget(box);
  auto* progressRow = new QHBoxLayout(progress);
  progressRow->setContentsMargins(0, 0, 0, 0);
  progressRow->addWidget(makeAccountProgressIndicator(14, progress));
  progressRow->addWidget(wrappedLabel("Verifying code...", progress));
  progressRow->addStretch(1);
  pendingProgress_ = progress;
  column->addWidget(progress);
  return box;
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
  pendingClock_.stop();
  if (*content_ == Content::pending) {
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
    if (*content_ == Content::accepted) {
      goToSignIn_ = new QPushButton(body_);
      goToSignIn_->setObjectName("auth-registration-go-to-sign-in");
      goToSignIn_->setToolTip("Continue to Sign In if you already have an account or after activating a new one.");
      styleAccountPrimaryButton(goToSignIn_);
      goToSignIn_->setDefault(true);
      QObject::connect(goToSignIn_, &QPushButton::clicked, this,
                       [this] { run(screen_.handleSubmit(link_->read(), {}, {})); });
      column->addWidget(goToSignIn_);
    } else if (*content_ != Content::none) {
      feedbackRow_ = new QWidget(body_);
      auto* feedbackLine = new QHBoxLayout(feedbackRow_);
      feedbackLine->setContentsMargins(0, 0, 0, 0);
      feedbackLine->setSpacing(6);
      feedbackSymbol_ = new QLabel(feedbackRow_);
      feedbackSymbol_->setAccessibleName(QString());  // the line's label says what it is
      feedback_ = wrappedLabel({}, feedbackRow_);
      feedback_->setObjectName("auth-error");
      feedbackLine->addWidget(feedbackSymbol_, 0, Qt::AlignTop);
      feedbackLine->addWidget(feedback_, 1);
      column->addWidget(feedbackRow_);
      primary_ = new QPushButton(body_);
      primary_->setObjectName("auth-primary-action");
      styleAccountPrimaryButton(primary_);
      auto* primaryRow = new QHBoxLayout(primary_);
      primaryRow->setContentsMargins(12, 0, 0, 0);
      primaryProgress_ = makeAccountProgressIndicator(14, primary_);
      primaryRow->addWidget(primaryProgress_, 0, Qt::AlignLeft | Qt::AlignVCenter);
      primaryRow->addStretch(1);
      QObject::connect(primary_, &QPushButton::clicked, this,
                       [this] { run(screen_.submit(link_->read(), livePassword(), liveConfirmation())); });
      column->addWidget(primary_);
      auto* secondary = new QHBoxLayout;
      resendActivation_ = new QPushButton("Resend activation email", body_);
      resendActivation_->setObjectName("auth-resend-activation");
      resendActivation_->setToolTip("Send a new activation link after verifying this password.");
      styleAccountLinkButton(resendActivation_);
      QObject::connect(resendActivation_, &QPushButton::clicked, this,
                       [this] { run(screen_.resendRegistrationActivation(link_->read(), livePassword())); });
      forgotPassword_ = new QPushButton("Forgot password?", body_);
      forgotPassword_->setObjectName("auth-forgot-password");
      forgotPassword_->setAccessibleDescription("Request a password recovery message through your account email");
      styleAccountLinkButton(forgotPassword_);
      QObject::connect(forgotPassword_, &QPushButton::clicked, this, [this] { run(screen_.forgotPassword()); });
      secondary->addWidget(resendActivation_);
      secondary->addStretch(1);
      secondary->addWidget(forgotPassword_);
      column->addLayout(secondary);
      modeSwitch_ = new QPushButton(body_);
      modeSwitch_->setObjectName("auth-mode-switch");
      modeSwitch_->setFlat(true);
      modeSwitch_->setCursor(Qt::PointingHandCursor);
      modeSwitch_->setStyleSheet("QPushButton { border: none; background: transparent; }");
      auto* switchRow = new QHBoxLayout(modeSwitch_);
      switchRow->setContentsMargins(6, 2, 6, 2);
      switchRow->setSpacing(4);
      // Colours by style sheet: the button's sheet reaches its labels and would reset a palette.
      modePrompt_ = new QLabel(modeSwitch_);
      modePrompt_->setStyleSheet(QString("color: %1;").arg(P::secondaryLabel(palette()).name(QColor::HexArgb)));
      modeAction_ = new QLabel(modeSwitch_);
      modeAction_->setStyleSheet("color: rgb(10,132,255); font-weight: 600;");
      for (auto* part : {modePrompt_.data(), modeAction_.data()}) part->setAttribute(Qt::WA_TransparentForMouseEvents);
      switchRow->addWidget(modePrompt_);
      switchRow->addWidget(modeAction_);
      modeSwitch_->setMinimumSize(switchRow->sizeHint());
      QObject::connect(modeSwitch_, &QPushButton::clicked, this, [this] { run(screen_.switchMode()); });
      column->addWidget(modeSwitch_, 0, Qt::AlignHCenter);
    }
  }
  cardLayout_->addWidget(body_);
  body_->show();
}

void AuthView::announce(const QString& text) {
  if (text.isEmpty()) return;
  QAccessibleEvent event(feedback_ ? static_cast<QObject*>(feedback_) : this, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

void AuthView::update(const AuthStoreView& store) {
  const bool busy = screen_.isBusy(store);
  title_->setText(qs(screen_.headerTitle(store)));
  subtitle_->setText(qs(screen_.headerSubtitle(store)));
  if (email_) {
    if (email_->text().toStdString() != screen_.flow.email()) email_->setText(qs(screen_.flow.email()));
    email_->setEnabled(!busy);
  }
  showMessage(emailError_, screen_.emailFieldMessage());
  showMessage(passwordError_, screen_.passwordFieldMessage(store));
  if (passwordField_) {
    passwordField_->setEnabled(!busy);
    if (auto* line = qobject_cast<QLineEdit*>(passwordField_->content());
        line && line->text().toStdString() != screen_.passwordInput)
      line->setText(qs(screen_.passwordInput));
  }
  if (confirmField_) {
    confirmField_->setEnabled(!busy);
    if (auto* line = qobject_cast<QLineEdit*>(confirmField_->content());
        line && line->text().toStdString() != screen_.confirmPassword)
      line->setText(qs(screen_.confirmPassword));
  }
  if (mismatch_) mismatch_->setVisible(screen_.showsPasswordMismatch());
  for (QLineEdit* name : {firstName_.data(), lastName_.data()})
    if (name) name->setEnabled(!busy);
  if (firstName_ && firstName_->text().toStdString() != screen_.firstName) firstName_->setText(qs(screen_.firstName));
  if (lastName_ && lastName_->text().toStdString() != screen_.lastName) lastName_->setText(qs(screen_.lastName));
  if (legalRow_)
    legalRow_->update(screen_.legalDocumentsAcknowledged, store.legalDocuments, !busy,
                      AccountLegalAcknowledgementScope::termsAndPrivacy, screen_.legalValidationMessage);
  if (legalStatus_) {
    auto* layout = legalStatus_->layout();
    while (auto* item = layout->takeAt(0)) {
      // Later: the row's own button may be the one whose click is being handled.
      if (auto* w = item->widget()) {
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
      }
      delete item;
    }
    // The registration form's own identifiers, over the gate's status rule.
    auto area = accountLegalStatusArea(store.isLegalDocumentsLoading, store.legalDocuments.has_value(),
                                       store.legalDocumentsMessage, store.legalDisplayState);
    if (area.kind != AccountLegalStatusArea::Kind::none) {
      auto* row = new QWidget(legalStatus_);
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(8);
      if (area.kind == AccountLegalStatusArea::Kind::loading) {
        row->setObjectName("auth-legal-loading");
        h->addWidget(makeAccountProgressIndicator(12, row));
      }
      auto* label = wrappedLabel(qs(area.text), row);
      if (area.kind == AccountLegalStatusArea::Kind::badge)
        label->setObjectName(qs("auth-legal-" + area.identifier.substr(std::string("account-access-legal-").size())));
      h->addWidget(label, 1);
      if (area.showsRetry) {
        auto* retry = new QPushButton("Try Again", row);
        retry->setObjectName("auth-legal-retry");
        styleAccountLinkButton(retry);
        retry->setEnabled(!busy);
        QObject::connect(retry, &QPushButton::clicked, this, [this] {
          link_->perform({.kind = AuthStoreCall::Kind::loadAccountLegalDocuments, .forceRefresh = true});
        });
        h->addWidget(retry);
      }
      layout->addWidget(row);
      if (area.kind == AccountLegalStatusArea::Kind::badge && area.showsRetry)
        layout->addWidget(wrappedLabel("Connect to verify the current documents and create your account.", legalStatus_));
    }
  }
  if (accountEmail_) {
    accountEmail_->setText(
        QFontMetrics(accountEmail_->font()).elidedText(qs(screen_.flow.email()), Qt::ElideMiddle, 300));
    accountEmail_->setAccessibleName("Account, " + qs(screen_.flow.email()));
  }
  if (change_) change_->setEnabled(!busy);
  if (feedback_) {
    const auto feedback = screen_.formFeedback(store);
    feedbackRow_->setVisible(feedback.has_value());
    if (feedback) {
      feedback_->setText(qs(feedback->message));
      feedback_->setAccessibleName(qs(feedback->accessibilityLabel));
      // An envelope for a registration's status, an exclamation mark in a circle for an error.
      feedbackSymbol_->setPixmap(feedbackSymbol(feedback->isRegistrationStatus, devicePixelRatioF()));
    }
  }
  if (primary_) {
    primary_->setText(qs(screen_.primaryActionTitle()));
    primary_->setEnabled(screen_.canSubmit(store) && !busy);
    primary_->setToolTip(qs(screen_.primaryActionHelp(store)));
    primary_->setAccessibleDescription(primary_->toolTip());
    setAccessibleValue(primary_, busy ? "In progress" : "");
    primaryProgress_->setVisible(busy);
  }
  if (resendActivation_) {
    resendActivation_->setVisible(screen_.showsActivationResendAction(store));
    resendActivation_->setEnabled(!busy);
  }
  if (forgotPassword_) {
    forgotPassword_->setVisible(screen_.showsPasswordRecoveryAction());
    forgotPassword_->setEnabled(!busy);
  }
  if (modeSwitch_) {
    modePrompt_->setText(qs(screen_.modeSwitchPrompt()));
    modeAction_->setText(qs(screen_.modeSwitchAction()));
    modeSwitch_->setMinimumSize(modeSwitch_->layout()->sizeHint());
    modeSwitch_->setToolTip(qs(screen_.modeSwitchAccessibilityLabel()));
    modeSwitch_->setAccessibleName(modeSwitch_->toolTip());
    modeSwitch_->setEnabled(!busy);
  }
  if (acceptedEmail_) {
    acceptedEmail_->setText(qs(screen_.flow.email()));
    acceptedEmail_->setAccessibleName("Registration email, " + qs(screen_.flow.email()));
    acceptedNextStep_->setText(store.registrationContinuationMessage
                                   ? qs(*store.registrationContinuationMessage)
                                   : "After activating a new account, return here to sign in.");
    acceptedWaiting_->setVisible(store.isRegistrationContinuationWaiting);
    goToSignIn_->setText(store.isRegistrationContinuationWaiting ? "Use Sign In instead" : "Go to Sign In");
  }
  if (const auto* login = store.pendingLogin()) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const auto left = AuthPendingLoginTiming::secondsUntil(login->expiresAt, now);
    const auto wait = AuthPendingLoginTiming::secondsUntil(login->emailResendAvailableAt, now);
    if (code_) {
      code_->setEntry(screen_.pendingLoginCodeEntry);
      code_->setInputEnabled(!busy);
    }
    if (pendingExpiry_) {
      pendingExpiry_->setText(qs(AuthPendingLoginTiming::expiryText(left)));
      QPalette palette = pendingExpiry_->palette();
      palette.setColor(QPalette::WindowText, left < 1 ? QColor(255, 59, 48) : P::secondaryLabel(palette));
      pendingExpiry_->setPalette(palette);
    }
    if (pendingResend_) {
      const bool allowed = AuthPendingLoginTiming::resendsAllowed(*login);
      pendingResend_->setVisible(allowed);
      pendingLimit_->setVisible(!allowed);
      pendingResend_->setEnabled(wait <= 0 && left > 0 && !busy);
      pendingResend_->setToolTip(qs(AuthPendingLoginTiming::resendHelp(wait)));
    }
    showMessage(pendingMessage_, store.pendingLoginMessage);
    if (pendingBack_) pendingBack_->setEnabled(!busy);
    if (pendingApprove_)
      pendingApprove_->setEnabled(!busy && screen_.pendingLoginCodeEntry.isComplete());
    if (pendingPasskey_) pendingPasskey_->setEnabled(!busy);
    if (pendingProgress_) pendingProgress_->setVisible(busy);
  }
  fitContent();
  // Announcements: progress whenever busy turns on, feedback whenever it changes.
  if (busy && lastBusy_ != busy) announce("Authentication in progress.");
  lastBusy_ = busy;
  const auto announced = screen_.announcedFeedbackMessage(store);
  if (announced != lastAnnounced_) {
    lastAnnounced_ = announced;
    if (announced) announce(qs(*announced));
  }
}

}  // namespace velmora::mac
