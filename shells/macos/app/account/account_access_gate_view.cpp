/*
 * Draws a centred card for the account's access phase and passes button clicks to the callbacks in
 * actions_. Two inputs drive it: setGate takes the gate, which decides which widgets exist, and
 * update takes the store, which decides whether they are enabled, visible and filled. rebuild
 * recreates the phase's widgets without giving them that state, so update must follow it. setGate
 * keeps that order; the constructor stops after rebuild, so the owner's first update or setGate
 * completes the screen and starts loading the documents for a legal review.
 */
#include "account/account_access_gate_view.hpp"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "account/account_screen_style.hpp"
#include "account/account_status_views.hpp"
#include "account/legal_documents_view.hpp"
#include "overview_controls.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// The box has no margins of its own, so the column it goes into sets the gaps around it. The title
// is 27 * 0.75 = 20.25 points.
QWidget* gateHeader(const QString& title, const QString& subtitle, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* t = new QLabel(title, box);
  QFont font = t->font();
  font.setPointSizeF(27 * 0.75);
  font.setWeight(QFont::DemiBold);
  t->setFont(font);
  t->setWordWrap(true);
  column->addWidget(t);
  column->addWidget(makeAccountSecondaryText(subtitle, box));
  return box;
}

}  // namespace

AccountAccessGateView::AccountAccessGateView(AccountAccessGate gate, AccountAccessGateActions actions,
                                             QWidget* parent)
    : QWidget(parent), gate_(std::move(gate)), actions_(std::move(actions)) {
  setObjectName("account-access-gate");
  setAutoFillBackground(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(50, 50, 50, 50);
  column->addStretch(1);
  card_ = new QFrame(holder);
  card_->setObjectName("account-access-card");
  card_->setMaximumWidth(520);
  card_->setStyleSheet(
      "#account-access-card { background: palette(base); border: 1px solid rgba(127,127,127,0.5);"
      " border-radius: 28px; }");
  cardLayout_ = new QVBoxLayout(card_);
  cardLayout_->setContentsMargins(28, 28, 28, 28);
  cardLayout_->setSpacing(18);
  // Made once and kept across rebuilds, unlike the phase's widgets: update writes into it, so
  // rebuild has to hand it to discardAccountRows as the row to spare.
  information_ = makeAccountSecondaryText({}, card_);
  information_->setStyleSheet("background: rgba(10,132,255,0.08); border-radius: 10px; padding: 12px;");
  // The card takes the window's width up to its own, centred; at its hint's width the headers
  // would wrap.
  card_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* centred = new QHBoxLayout;
  centred->addStretch(1);
  // Stretches of 1, 100 and 1 give the card nearly the whole row until it meets its maximum of
  // 520; the side stretches then share the rest. In a row 900 wide that leaves 380, so 190 on each
  // side.
  centred->addWidget(card_, 100);
  centred->addStretch(1);
  column->addLayout(centred);
  column->addStretch(1);
  scroll->setWidget(holder);
  outer->addWidget(scroll);
  rebuild();
}

void AccountAccessGateView::setGate(AccountAccessGate gate) {
  // What the screen shows of the gate changed (not only the service's clock).
  const bool shownChanged = gate.phase != gate_.phase || gate.profile != gate_.profile ||
                            gate.access.activation != gate_.access.activation ||
                            gate.access.legalReview != gate_.access.legalReview;
  // Stored after the comparison, which needs the old gate, and before rebuild, which reads the new
  // one.
  gate_ = std::move(gate);
  if (shownChanged) rebuild();
  // Gives rebuilt widgets their state, and runs without a rebuild too. Passing store_ back in
  // compares it with itself, so the tick in acknowledged_ stays.
  update(store_);
}

// The pointers are cleared before the old rows go, because update takes a set legalRow_ or
// progress pointer to mean that the widget exists. acknowledged_ is left alone here; update
// decides when the tick is lost.
void AccountAccessGateView::rebuild() {
  buttons_.clear();
  legalRow_ = nullptr;
  legalStatus_ = nullptr;
  legalContinue_ = nullptr;
  legalProgress_ = nullptr;
  discardAccountRows(cardLayout_, information_);
  phase_ = new QWidget(card_);
  phase_->setObjectName(qs(AccountAccessGateTexts::phaseIdentifier(gate_.phase)));
  auto* column = new QVBoxLayout(phase_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  // Every button made here joins buttons_, the list update walks to disable them while the account
  // is busy. The action runs after rebuild has returned, so it may capture this but no local of
  // rebuild by reference.
  const auto button = [&](const QString& title, const char* identifier, bool prominent, std::function<void()> action) {
    auto* b = new QPushButton(title, phase_);
    b->setObjectName(identifier);
    if (prominent) styleAccountPrimaryButton(b, 30);
    else styleAccountBorderedButton(b);
    QObject::connect(b, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    buttons_.push_back(b);
    return b;
  };
  signOut_ = nullptr;
  switch (gate_.phase) {
    case AccountAccessGatePhase::activationPending: {
      column->addWidget(gateHeader("Activate your account", "We sent an activation link to", phase_));
      auto* email = new QLabel(qs(gate_.profile.user.email), phase_);
      email->setTextInteractionFlags(Qt::TextSelectableByMouse);
      QFont bold = email->font();
      bold.setBold(true);
      email->setFont(bold);
      column->addWidget(email);
      auto* delivery = new QHBoxLayout;
      delivery->setSpacing(10);
      delivery->addWidget(makeAccountProgressIndicator(14, phase_));
      // deliveryStatus belongs to the activation state that setGate compares, so a new status
      // rebuilds the card and this text needs no refresh in update.
      delivery->addWidget(makeAccountSecondaryText(
                              qs(AccountAccessGateTexts::deliveryText(gate_.access.activation.deliveryStatus)), phase_),
                          1);
      column->addLayout(delivery);
      column->addWidget(
          makeAccountSecondaryText("Open the first-party link in the email. This app checks activation "
                                   "automatically; no code needs to be copied here.",
                                   phase_));
      auto* actions = new QHBoxLayout;
      actions->setSpacing(10);
      actions->addWidget(button("Resend Activation Email", "account-access-resend-activation", true,
                                [this] { actions_.resendActivation(); }));
      actions->addWidget(button("Check Now", "account-access-check-now", false, [this] { actions_.refreshAccess(); }));
      actions->addStretch(1);
      column->addLayout(actions);
      break;
    }
    case AccountAccessGatePhase::activationConfirmed:
      column->addWidget(gateHeader("Account activated", "Your email address is confirmed.", phase_));
      column->addWidget(makeAccountSecondaryText("Your account is active. Continue to open the application.", phase_));
      column->addWidget(button("Continue", "account-access-activation-continue", true,
                               [this] { actions_.continueAfterActivation(); }),
                        0, Qt::AlignLeft);
      break;
    case AccountAccessGatePhase::legalReview: {
      const auto& review = gate_.access.legalReview;
      const auto scope = AccountAccessGateTexts::scope(review);
      column->addWidget(gateHeader("Review the current documents", "Required before continuing to Velmora", phase_));
      column->addWidget(makeAccountSecondaryText(qs(AccountAccessGateTexts::legalInstruction(review)), phase_));
      legalRow_ = new AccountLegalAcknowledgementRow(
          {"account-access-legal-acknowledgement", "account-access-terms-link", "account-access-privacy-link",
           "account-legal-error"},
          [this](bool on) {
            // The view keeps the tick in acknowledged_; update hands it back to the row and works
            // out again whether Continue is enabled.
            acknowledged_ = on;
            update(store_);
          },
          phase_);
      column->addWidget(legalRow_);
      legalStatus_ = new QWidget(phase_);
      new QHBoxLayout(legalStatus_);
      legalStatus_->layout()->setContentsMargins(0, 0, 0, 0);
      column->addWidget(legalStatus_);
      auto* actions = new QHBoxLayout;
      actions->setSpacing(12);
      legalContinue_ = button(qs(AccountAccessGateTexts::legalContinueTitle(scope)), "account-access-legal-continue",
                              true, [this] {
                                // Reads store_ and gate_ at the click, not as they were when the
                                // button was made, so the record is built from the documents then
                                // held.
                                if (!store_.legalDocuments) return;
                                // Nothing is sent unless the documents are the revisions under review.
                                if (const auto record = AccountLegalReviewAcknowledgement::of(
                                        *store_.legalDocuments, gate_.access.legalReview))
                                  actions_.acknowledge(*record);
                              });
      actions->addWidget(legalContinue_);
      legalProgress_ = makeAccountProgressIndicator(14, phase_);
      actions->addWidget(legalProgress_);
      actions->addStretch(1);
      signOut_ = button("Sign Out", "account-access-sign-out", false, [this] { actions_.logout(); });
      actions->addWidget(signOut_);
      column->addLayout(actions);
      break;
    }
    case AccountAccessGatePhase::unavailable:
      column->addWidget(gateHeader("Account access unavailable", "The server did not return a usable access state.",
                                   phase_));
      column->addWidget(button("Try Again", "account-access-retry", true, [this] { actions_.refreshAccess(); }), 0,
                        Qt::AlignLeft);
      break;
  }
  cardLayout_->addWidget(phase_);
  cardLayout_->addWidget(information_);
  // Made for every phase and dropped again for the legal review, whose Sign Out already sits
  // beside Continue. So each build ends with one button named account-access-sign-out.
  bottom_ = new QWidget(card_);
  auto* row = new QHBoxLayout(bottom_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  bottomProgress_ = nullptr;
  if (gate_.phase != AccountAccessGatePhase::legalReview) {
    auto* signOut = new QPushButton("Sign Out", bottom_);
    signOut->setObjectName("account-access-sign-out");
    styleAccountBorderedButton(signOut);
    QObject::connect(signOut, &QPushButton::clicked, this, [this] { actions_.logout(); });
    buttons_.push_back(signOut);
    signOut_ = signOut;
    row->addWidget(signOut);
    bottomProgress_ = makeAccountProgressIndicator(14, bottom_);
    row->addWidget(bottomProgress_);
    row->addStretch(1);
    cardLayout_->addWidget(bottom_);
  } else {
    delete bottom_;
    bottom_ = nullptr;
  }
}

void AccountAccessGateView::update(const AccountAccessGateStoreView& store) {
  // Any new documents or revision: the box is unticked, so no earlier "yes" covers other text.
  if (store.legalDocuments != store_.legalDocuments ||
      store.legalAcknowledgementRevision != store_.legalAcknowledgementRevision)
    acknowledged_ = false;
  // Stored only after the comparison above, which needs the old documents and revision; the click
  // handlers and setGate work from this copy later.
  store_ = store;
  const bool busy = store.isAccountAuthBusy || store.isAccountAccessBusy;
  // The broad rule comes first: this enables Continue whenever the account is idle, and the legal
  // part below then narrows it. Run the other way round, Continue would be enabled without the
  // tick.
  for (auto* b : buttons_) b->setEnabled(!busy);
  if (bottomProgress_) bottomProgress_->setVisible(busy);
  if (legalProgress_) legalProgress_->setVisible(busy);
  const bool info = store.accountAccessMessage && !store.accountAccessMessage->empty();
  information_->setVisible(info);
  if (info) information_->setText(qs(*store.accountAccessMessage));
  // legalRow_ is set only in the legal review, together with legalStatus_ and legalContinue_, so
  // this one test covers all three.
  if (legalRow_) {
    legalRow_->update(acknowledged_, store.legalDocuments, !busy, AccountAccessGateTexts::scope(gate_.access.legalReview),
                      std::nullopt);
    auto* layout = legalStatus_->layout();
    discardAccountRows(layout);
    const auto area = accountLegalStatusArea(store.isLegalDocumentsLoading, store.legalDocuments.has_value(),
                                             store.legalDocumentsMessage, store.legalDisplayState);
    if (area.kind != AccountLegalStatusArea::Kind::none) {
      auto* label = makeAccountSecondaryText(qs(area.text), legalStatus_);
      label->setObjectName(qs(area.identifier));
      if (area.kind == AccountLegalStatusArea::Kind::loading)
        layout->addWidget(makeAccountProgressIndicator(12, legalStatus_));
      layout->addWidget(label);
      if (area.showsRetry) {
        auto* retry = new QPushButton("Try Again", legalStatus_);
        retry->setObjectName("account-access-legal-retry");
        styleAccountLinkButton(retry);
        // This button is made after the loop over buttons_ and must stay out of that list, since
        // the next update discards it and the list would keep a dangling pointer. Its state is
        // therefore set here.
        retry->setEnabled(!busy);
        QObject::connect(retry, &QPushButton::clicked, this, [this] { actions_.loadLegalDocuments(true); });
        layout->addWidget(retry);
      }
      if (area.kind == AccountLegalStatusArea::Kind::error) label->setObjectName(QString());
    }
    legalContinue_->setEnabled(accountLegalContinueEnabled(busy, store.legalDocuments.has_value(),
                                                           store.legalDisplayState, acknowledged_));
  }
  // The documents are loaded fresh whenever the legal review comes on screen for a new identity.
  const auto identity = AccountAccessGateTexts::legalReviewIdentity(gate_);
  // identity_ is stored before the call, so if loadLegalDocuments leads back into update before
  // returning, the inner pass finds no change and does not load again. Other phases record their
  // identity but load nothing.
  if (identity != identity_) {
    identity_ = identity;
    if (gate_.phase == AccountAccessGatePhase::legalReview) actions_.loadLegalDocuments(true);
  }
}

}  // namespace velmora::mac
