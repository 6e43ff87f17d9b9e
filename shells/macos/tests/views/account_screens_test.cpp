// The account screens in the main window over a real store on the manual main actor: "Checking
// account", the reconnect card and its two store operations, the signed-out root that brings the
// sign-in card in once the store is idle, the sign-in card's e-mail and create-account steps; and
// the screens' own components: the six-box code input, the legal document sheet, and the access
// gate's phases. With VELMORA_SCREENSHOT_DIR set each screen is saved there (appearance from
// VELMORA_SCREENSHOT_APPEARANCE, scale from QT_SCALE_FACTOR).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "account/account_access_gate_view.hpp"
#include "account/auth_view.hpp"
#include "account/legal_documents_view.hpp"
#include "account/pending_login_code_input.hpp"
#include "appearance_bridge.hpp"
#include "content_view.hpp"
#include "qt_application.hpp"
#include "store_bridge.hpp"
#include "support/store_harness.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

using testing::application;

// Puts a store or a single view into a chosen state and then reads the widgets by object name. The
// window tests set the account state on a store from the fixture, wrap the store in a bridge and
// build the view over it; after a change, the Qt events have to be processed before the window
// shows it. The component tests hand one widget callbacks that record what it sends. The fixture
// sets the application's appearance before a test and puts it back afterwards, so that it does not
// carry over to the next one.
class AccountScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    appearance_ = appearance ? appearance : "";
    // A value that names no mode leaves the appearance as it is.
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance_))
      ApplicationAppearanceBridge::apply(*mode);
  }
  void TearDown() override { ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system); }
  // Does nothing without a screenshot directory. The directory must already exist, since saving a
  // pixmap does not create it. With the dark appearance, `sign-in-email` becomes
  // `sign-in-email-dark.png`.
  void save(QWidget& widget, const std::string& name) {
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    if (!dir) return;
    // Gives pending layout and painting time to finish before the widget is grabbed.
    QTest::qWait(60);
    const std::string file = name + (appearance_ == "dark" ? "-dark" : "") + ".png";
    EXPECT_TRUE(widget.grab().save(QString(dir) + "/" + QString::fromStdString(file)));
  }

  // The harness keeps the store as `h_.store`, which the tests hand to the bridge; the reference
  // returned here is to that same store.
  AppStore& signedOutStore() {
    auto d = h_.dependencies();
    d.localWorkspaceMode = false;
    return h_.make(std::move(d));
  }

  // Belongs to the fixture, so the store outlives the bridge and the view, which are locals of the
  // test.
  testing::StoreHarness h_;
  std::string appearance_;
};

// Searches the whole tree below `root` and also finds hidden widgets, so a result other than null
// says that the widget exists, not that it shows. A widget of another type than `T` gives null.
template <class T = QWidget>
T* child(QWidget& root, const char* name) {
  return root.findChild<T*>(name);
}

// Only the body of the terms varies. `value()` throws if `make` refuses a document, so a test that
// passes an unacceptable body ends here.
AccountLegalDocumentsResponse documents(const std::string& termsBody) {
  const auto url = [](const char* tail) { return *Url::parse("https://" + AccountLegalWebsite::host() + tail); };
  auto terms = AccountLegalDocumentMetadata::make("Terms of Use", "2026-08-17", url("/velmora/terms/"), termsBody);
  auto privacy =
      AccountLegalDocumentMetadata::make("Privacy Policy", "2026-08-17", url("/velmora/privacy/"), "# Privacy\n");
  return AccountLegalDocumentsResponse::make(terms.value(), privacy.value()).value();
}

TEST_F(AccountScreens, ReconnectCardRunsRetryAndClearOnTheStore) {
  auto& store = signedOutStore();
  // Set before the view is built, so the reconnect card is what the window shows first.
  store.setAccountAuthState({AccountAuthState::NetworkUnavailableWithCachedSession{"Account server is unavailable."}});
  StoreBridge bridge(h_.store);
  ContentView view(bridge);
  view.resize(660, 840);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto* reconnect = child(view, "account-reconnect");
  ASSERT_NE(reconnect, nullptr);
  ASSERT_TRUE(reconnect->isVisible());
  const auto labels = reconnect->findChildren<QLabel*>();
  EXPECT_TRUE(std::ranges::any_of(labels, [](QLabel* l) { return l->text() == "Account server is unavailable."; }));
  save(view, "account-reconnect");
  QPushButton* retry = nullptr;
  QPushButton* clear = nullptr;
  for (auto* b : reconnect->findChildren<QPushButton*>()) {
    if (b->text() == "Retry") retry = b;
    if (b->text() == "Clear Local Session") clear = b;
  }
  ASSERT_TRUE(retry && clear);
  ASSERT_TRUE(retry->isEnabled());
  // Retry checks the stored session again: the window shows "Checking account" meanwhile.
  QTest::mouseClick(retry, Qt::LeftButton);
  // The click runs its handler at once, so the state has changed already; the window catches up
  // when the events are processed below.
  EXPECT_TRUE(std::holds_alternative<AccountAuthState::Checking>(store.accountAuthState().value));
  QCoreApplication::processEvents();
  auto* checking = child(view, "account-checking");
  ASSERT_NE(checking, nullptr);
  EXPECT_TRUE(checking->isVisible());
  // Two loops have to turn here: `runUntil` moves the store's work on the manual actor, and
  // `processEvents` lets the window follow. Leaving the checking state is enough, whatever state
  // comes next.
  ASSERT_TRUE(h_.runUntil([&] {
    QCoreApplication::processEvents();
    return !std::holds_alternative<AccountAuthState::Checking>(store.accountAuthState().value);
  }));

  // Clear Local Session removes what is stored and signs out.
  store.setAccountAuthState({AccountAuthState::NetworkUnavailableWithCachedSession{"Account server is unavailable."}});
  QCoreApplication::processEvents();
  // The window has been through another screen since, so the button is looked up again instead of
  // reusing the pointer from the first card.
  QPushButton* clearAgain = nullptr;
  for (auto* b : child(view, "account-reconnect")->findChildren<QPushButton*>())
    if (b->text() == "Clear Local Session") clearAgain = b;
  ASSERT_NE(clearAgain, nullptr);
  QTest::mouseClick(clearAgain, Qt::LeftButton);
  ASSERT_TRUE(h_.runUntil([&] {
    QCoreApplication::processEvents();
    return std::holds_alternative<AccountAuthState::Unauthenticated>(store.accountAuthState().value);
  }));
  QCoreApplication::processEvents();
  EXPECT_NE(child(view, "account-signed-out"), nullptr);
  (void)clear;
}

TEST_F(AccountScreens, SignedOutRootBringsTheSignInCardOnceIdle) {
  auto& store = signedOutStore();
  store.setAccountAuthState({AccountAuthState::Unauthenticated{}});
  StoreBridge bridge(h_.store);
  ContentView view(bridge);
  view.resize(660, 840);
  view.show();
  view.activateWindow();
  // A field has the focus only in an active window, so the focus check further down depends on
  // this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  // The checking view first; the card 0.18 s after the store is idle.
  EXPECT_NE(child(view, "account-checking"), nullptr);
  EXPECT_EQ(child(view, "authentication-form"), nullptr);
  // Well beyond the 180 ms, which leaves slack for a slow machine.
  QTest::qWait(400);
  auto* card = child(view, "authentication-form");
  ASSERT_NE(card, nullptr);
  auto* email = child<QLineEdit>(view, "auth-email");
  auto* primary = child<QPushButton>(view, "auth-primary-action");
  ASSERT_TRUE(email && primary);
  EXPECT_EQ(primary->text(), "Continue");
  EXPECT_FALSE(primary->isEnabled());  // nothing typed, and no account server in this store
  QTest::qWait(50);
  EXPECT_TRUE(email->hasFocus());  // the first focus lands once the window is up
  QTest::keyClicks(email, "user@example.com");
  auto* auth = dynamic_cast<AuthView*>(child(view, "account-authentication"));
  ASSERT_NE(auth, nullptr);
  // Shows that the typing reached the sign-in flow and not just the line edit.
  EXPECT_EQ(auth->screen().flow.email(), "user@example.com");
  // With an address typed, what still holds the button back is the server, and the tool tip says
  // so.
  EXPECT_EQ(primary->toolTip(), "Account server is unavailable.");
  save(view, "sign-in-email");

  // "New to Velmora? Create account" opens the registration form with its acknowledgement row.
  auto* modeSwitch = child<QPushButton>(view, "auth-mode-switch");
  ASSERT_NE(modeSwitch, nullptr);
  EXPECT_EQ(modeSwitch->accessibleName(), "New to Velmora? Create account");
  QTest::mouseClick(modeSwitch, Qt::LeftButton);
  QCoreApplication::processEvents();
  auto* acknowledgement = child<QCheckBox>(view, "auth-legal-acknowledgement");
  ASSERT_NE(acknowledgement, nullptr);
  EXPECT_EQ(acknowledgement->accessibleName(), "I agree to the Terms of Use and acknowledge the Privacy Policy.");
  EXPECT_FALSE(acknowledgement->isEnabled());  // no documents loaded in this store
  for (const char* name : {"auth-password", "auth-confirm-password", "auth-first-name", "auth-last-name"})
    EXPECT_NE(child(view, name), nullptr) << name;
  // The fields are looked up by name again after the switch, because the form may have been built
  // anew.
  EXPECT_EQ(child<QLineEdit>(view, "auth-password")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(child<QPushButton>(view, "auth-primary-action")->text(), "Create Account");
  EXPECT_EQ(child<QLineEdit>(view, "auth-email")->text(), "user@example.com");  // the e-mail is kept
  save(view, "create-account");
  // Every field keeps its whole height inside its box (a squeezed card cuts their lower edge).
  for (const char* name : {"auth-email", "auth-first-name"}) {
    auto* field = child(view, name);
    // The field's geometry is in its parent's coordinates, and `QRect::bottom()` is the last row
    // inside, hence the `+ 1`: a field at y 4 with a height of 30 has its bottom at 33 and needs a
    // box at least 34 high.
    EXPECT_GE(field->parentWidget()->height(), field->geometry().bottom() + 1) << name;
  }
  (void)store;
}

// A signed-in account the service has not granted access yet: the window shows the gate, not the
// workspace.
TEST_F(AccountScreens, RestrictedAccessShowsTheGate) {
  auto& store = signedOutStore();
  AccountAccessGate gate;
  gate.profile.user.email = "user@example.com";
  gate.phase = AccountAccessGatePhase::activationPending;
  // Set by hand, so no service has to answer for the gate to appear.
  store.setAccountAuthState({AccountAuthState::AccessRestricted{gate}});
  StoreBridge bridge(h_.store);
  ContentView view(bridge);
  view.resize(660, 840);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_NE(child(view, "account-access-gate"), nullptr);
  EXPECT_NE(child(view, "account-access-activation-pending"), nullptr);
  // The workspace widget exists behind the gate and is merely hidden, so it is its visibility that
  // counts.
  EXPECT_FALSE(child(view, "workspace")->isVisible());
}

TEST(PendingLoginCodeInputView, TypingPastingAndBackspaceAcrossTheBoxes) {
  application();
  // Holds the entry as last reported by the input. It is declared before the input, whose callback
  // writes to it.
  PendingLoginCodeEntry seen;
  int submits = 0;
  PendingLoginCodeInput input([&](const PendingLoginCodeEntry& entry) { seen = entry; }, [](bool) {},
                              [&] { ++submits; });
  input.show();
  input.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&input));
  input.synchronizeFocus(true);
  // The focus arrives through the event loop, so it is given a turn before the check.
  QTest::qWait(10);
  EXPECT_TRUE(input.box(0)->hasFocus());
  QTest::keyClicks(input.box(0), "7");
  EXPECT_EQ(seen.digits[0], "7");
  EXPECT_TRUE(input.box(1)->hasFocus());
  QTest::keyClicks(input.box(1), "a");  // a letter leaves the box as it was
  EXPECT_EQ(input.box(1)->text(), "");
  EXPECT_TRUE(input.box(1)->hasFocus());
  QTest::keyClick(input.box(1), Qt::Key_Backspace);  // empty box: back one, emptying it
  EXPECT_EQ(seen.digits[0], "");
  EXPECT_TRUE(input.box(0)->hasFocus());
  // A pasted code with a space fills every box and ends on the last.
  QApplication::clipboard()->setText("123 456");
  // Pasting starts in the fifth box, which shows that a whole code fills the boxes from the first
  // one and not from where the focus is.
  input.box(4)->setFocus();
  QTest::keyClick(input.box(4), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(seen.joined(), "123456");
  EXPECT_TRUE(input.box(5)->hasFocus());
  QTest::keyClick(input.box(5), Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  // Boxes are counted from 0 in code but from 1 in object and accessible names, so `box(2)` is
  // digit 3.
  EXPECT_EQ(input.box(2)->objectName(), "auth-pending-login-code-3");
  EXPECT_EQ(input.box(2)->accessibleName(), "Email confirmation code digit 3 of 6");
  input.setInputEnabled(false);
  QTest::keyClicks(input.box(5), "9");
  // The 6 is from the code pasted above: the disabled input took no key.
  EXPECT_EQ(seen.digits[5], "6");
}

TEST_F(AccountScreens, LegalDocumentSheetRendersTheSubsetAsTextAndCopiesTheBody) {
  // The line breaks at both ends make the raw body differ from its trimmed form, which is what the
  // copy button is expected to deliver.
  const std::string body =
      "\n# Terms of Use\n\nThese terms apply to **Velmora** and its *services*.\n\n- one item\n- a "
      "[link](https://www.example.com/terms)\n\n## Changes\n\nWe tell you before terms change.\n";
  const auto docs = documents(body);
  AccountLegalDocumentSheet sheet(docs.termsOfUse());
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  const QString shown = sheet.content()->toPlainText();
  EXPECT_TRUE(shown.contains("These terms apply to Velmora and its services."));
  EXPECT_FALSE(shown.contains("**"));
  EXPECT_TRUE(sheet.content()->toHtml().contains("href=\"https://www.example.com/terms\""));
  save(sheet, "legal-document-sheet");
  // Known content goes in first, so a button that copies nothing cannot pass on what the clipboard
  // held before.
  QApplication::clipboard()->setText("before");
  QTest::mouseClick(sheet.copyButton(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), std::string(text::trim(body)));
  EXPECT_EQ(sheet.copyButton()->accessibleName(), "Terms of Use copied");
  // A body of white space alone is refused, and the result tells the caller that nothing was
  // copied.
  EXPECT_FALSE(copyLegalDocumentToClipboard(" \n "));
  EXPECT_FALSE(openLegalLink("javascript:alert(1)"));

  // Markup that reaches the renderer stays text: no element of it is ever read.
  AccountLegalMarkdownDocumentView raw;
  // The blocks go straight from the parser to the view, without passing through
  // `AccountLegalDocumentMetadata::make`, so this tests the parser and the renderer on their own.
  raw.setBlocks(AccountLegalMarkdownParser::parse("<b>raw</b> <img src=x onerror=y>\n\n- [x](javascript:y)"));
  EXPECT_TRUE(raw.toPlainText().contains("<b>raw</b> <img src=x onerror=y>"));
  EXPECT_TRUE(raw.toPlainText().contains("[x](javascript:y)"));
  EXPECT_FALSE(raw.toHtml().contains("<img"));
  EXPECT_FALSE(raw.toHtml().contains("href"));
}

TEST_F(AccountScreens, AccessGateShowsEachPhaseAndSendsOnlyACurrentAcknowledgement) {
  std::vector<std::string> calls;
  std::optional<AccountLegalReviewAcknowledgement> sent;
  // The members are filled by position, so the order of these functions has to follow the struct's
  // declaration.
  AccountAccessGateActions actions{
      [&] { calls.push_back("logout"); },
      [&] { calls.push_back("resend"); },
      [&] { calls.push_back("refresh"); },
      [&] { calls.push_back("continue"); },
      [&](bool force) { calls.push_back(force ? "load-forced" : "load"); },
      [&](const AccountLegalReviewAcknowledgement& record) { sent = record; },
  };
  AccountAccessGate gate;
  gate.profile.serverURL = "https://accounts.example";
  gate.profile.user.email = "user@example.com";
  gate.phase = AccountAccessGatePhase::activationPending;
  gate.access.activation.deliveryStatus = AccountActivationDeliveryStatus::failed;
  // The terms are marked as accepted and the privacy policy is not, which later decides the
  // button's text and what the acknowledgement contains.
  gate.access.legalReview = {true, {"2026-08-17", true}, {"2026-08-17", false}};
  AccountAccessGateView view(gate, actions);
  view.resize(660, 840);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  AccountAccessGateStoreView store;
  // The view does not watch `store`: a change to it takes effect with the next `update()`, here
  // and below.
  view.update(store);
  ASSERT_NE(child(view, "account-access-activation-pending"), nullptr);
  EXPECT_TRUE(std::ranges::any_of(view.findChildren<QLabel*>(), [](QLabel* l) {
    return l->text() == "The activation email could not be sent. You can retry below.";
  }));
  QTest::mouseClick(child<QPushButton>(view, "account-access-resend-activation"), Qt::LeftButton);
  store.isAccountAccessBusy = true;
  view.update(store);
  EXPECT_FALSE(child<QPushButton>(view, "account-access-check-now")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(view, "account-access-sign-out")->isEnabled());
  store.isAccountAccessBusy = false;

  // The legal review: only the privacy policy is pending.
  gate.phase = AccountAccessGatePhase::legalReview;
  view.setGate(gate);
  ASSERT_NE(child(view, "account-access-legal-review"), nullptr);
  // Entering the review asks for the documents by itself, with force. Comparing the whole list
  // also shows that nothing else was called.
  EXPECT_EQ(calls, (std::vector<std::string>{"resend", "load-forced"}));
  auto* proceed = child<QPushButton>(view, "account-access-legal-continue");
  EXPECT_EQ(proceed->text(), "Acknowledge and Continue");
  store.legalDocuments = documents("# Terms\n");
  store.legalDisplayState = AccountLegalDocumentDisplayState::offlineCopy;
  view.update(store);
  // The box is ticked while the copy is still the offline one. The tick survives the change to
  // `current`, so the button becomes enabled without a second click.
  child<QCheckBox>(view, "account-access-legal-acknowledgement")->setChecked(true);
  EXPECT_FALSE(proceed->isEnabled());  // an offline copy is not confirmed by the server
  EXPECT_NE(child(view, "account-access-legal-offline-copy"), nullptr);
  store.legalDisplayState = AccountLegalDocumentDisplayState::current;
  view.update(store);
  EXPECT_TRUE(proceed->isEnabled());
  save(view, "account-access-legal-review");
  QTest::mouseClick(proceed, Qt::LeftButton);
  ASSERT_TRUE(sent);
  // The two answers are optionals, so a document that was not asked about can be told from one
  // that was declined.
  EXPECT_EQ(sent->privacyAcknowledged, true);
  EXPECT_EQ(sent->termsAccepted, std::nullopt);  // the accepted terms are not sent again
  // A new revision unticks the box.
  store.legalAcknowledgementRevision = 1;
  // The documents are unchanged and still current, so it is the revision alone that clears the
  // tick.
  view.update(store);
  EXPECT_FALSE(child<QCheckBox>(view, "account-access-legal-acknowledgement")->isChecked());
  EXPECT_FALSE(proceed->isEnabled());

  gate.phase = AccountAccessGatePhase::unavailable;
  view.setGate(gate);
  QTest::mouseClick(child<QPushButton>(view, "account-access-retry"), Qt::LeftButton);
  // Only the last call is compared, so calls made on the way to this phase do not matter.
  EXPECT_EQ(calls.back(), "refresh");
}

}  // namespace
}  // namespace velmora::mac
