// Signing in as a user does it, over the store with the real account client against the fake
// account service: the e-mail, Continue (no passkeys here, so the password step follows at once),
// a wrong password and its sentence, the right one and the workspace; a held sign-in finished with
// the e-mailed code. The password never appears in an accessible text. With VELMORA_SCREENSHOT_DIR
// set, the password and code steps are saved there.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>

#include "account/auth_view.hpp"
#include "account/legal_document_store.hpp"
#include "digest/sha256.hpp"
#include "appearance_bridge.hpp"
#include "content_view.hpp"
#include "qt_application.hpp"
#include "shell/build_mode.hpp"
#include "store/account/account_controller.hpp"
#include "store_bridge.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using JSON = nlohmann::json;
using testing::application;

const JSON kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};
// Held for an e-mailed code ("123456").
const JSON kHeldUser = {{"id", "u2"}, {"email", "bob@example.com"}, {"password", "  spaced password "}, {"step_up", true}};

JSON document(AccountLegalDocumentKind kind, const std::string& body) {
  return {{"title", fixedTitle(kind)}, {"version", "2026-08-17"}, {"url", canonicalURL(kind)},
          {"body_sha256", digest::sha256_hex(body)}, {"body_markdown", body}};
}
// The service's current pair.
const JSON kLegal = {
    {"etag", "\"r1\""},
    {"terms_of_use", document(AccountLegalDocumentKind::termsOfUse, "# Terms of Use\n\nThe service's **terms**.\n")},
    {"privacy_policy", document(AccountLegalDocumentKind::privacyPolicy, "# Privacy Policy\n\nThe policy.\n")}};

class AccountSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    appearance_ = appearance ? appearance : "";
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance_))
      ApplicationAppearanceBridge::apply(*mode);
    auto d = h_.dependencies();
    d.localWorkspaceMode = false;
    d.accountSessionStore = sessions_;
    d.accountRegistrationContinuationStore = std::make_shared<AccountRegistrationContinuationStore>(
        "c", "a", AccountRegistrationContinuationStore::Mode::inMemory);
    d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
    d.accountProductionOrigin = service_.origin();
    const auto factory = makeAccountClientFactory(AccountOriginAccessPolicy::production, nullptr, service_.origin());
    d.accountAuthenticationClientFactory = factory;
    d.accountValidationClientFactory = factory;
    d.accountPasskeyClientFactory = factory;
    d.accountLegalDocumentStore = shippedLegalDocuments();
    h_.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    store_ = &h_.make(std::move(d));
    store_->setAccountAuthState({AccountAuthState::Unauthenticated{}});
    bridge_ = std::make_unique<StoreBridge>(h_.store);
    view_ = std::make_unique<ContentView>(*bridge_);
    view_->resize(660, 840);
    view_->show();
    view_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
    ASSERT_TRUE(until([&] { return find<QLineEdit>("auth-email") != nullptr; }));
    // The sign-in card has faded in over "Checking account".
    ASSERT_TRUE(until([&] { return find("account-checking") == nullptr; }));
  }
  void TearDown() override {
    view_.reset();
    bridge_.reset();
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
  }

  // The bundle's verified pair, the same revision the service publishes.
  std::shared_ptr<AccountLegalDocumentStore> shippedLegalDocuments() {
    const auto bundle = legal_.path() / "Legal";
    JSON entries = JSON::array();
    for (const char* key : {"terms_of_use", "privacy_policy"}) {
      const auto kind = std::string(key) == "terms_of_use" ? AccountLegalDocumentKind::termsOfUse
                                                            : AccountLegalDocumentKind::privacyPolicy;
      const std::string body = kLegal[key]["body_markdown"];
      testing::writeFile(bundle / resourceFile(kind, "2026-08-17"), body);
      entries.push_back({{"document_kind", rawValue(kind)}, {"title", fixedTitle(kind)}, {"version", "2026-08-17"},
                         {"effective_date", "2026-08-17"}, {"body_sha256", digest::sha256_hex(body)},
                         {"file", resourceFile(kind, "2026-08-17")}, {"canonical_url", canonicalURL(kind)}});
    }
    testing::writeFile(bundle / "legal-manifest.json", JSON{{"schema_version", 2}, {"documents", entries}}.dump());
    return std::make_shared<AccountLegalDocumentStore>(bundle, legal_.path() / "LegalCache");
  }

  template <class T = QWidget>
  T* find(const char* name) const {
    // Only what is on screen: a replaced step may linger until its deletion.
    for (auto* w : view_->findChildren<T*>(name))
      if (w->isVisibleTo(view_.get())) return w;
    return nullptr;
  }
  bool until(const std::function<bool()>& done) {
    return h_.runUntil([&] {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return done();
    });
  }
  void save(const std::string& name) {
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    if (!dir) return;
    QTest::qWait(60);
    const std::string file = name + (appearance_ == "dark" ? "-dark" : "") + ".png";
    EXPECT_TRUE(view_->grab().save(QString(dir) + "/" + QString::fromStdString(file)));
  }
  // Every accessible text of the window.
  std::vector<QString> accessibleTexts() const {
    std::vector<QString> out;
    for (auto* w : view_->findChildren<QWidget*>()) {
      auto* a = QAccessible::queryAccessibleInterface(w);
      if (!a) continue;
      for (auto role : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
        out.push_back(a->text(role));
      if (auto* t = a->textInterface()) out.push_back(t->text(0, t->characterCount()));
    }
    return out;
  }
  // The e-mail typed and continued; the password step is on screen.
  void continueAs(const char* email) {
    QTest::keyClicks(find<QLineEdit>("auth-email"), email);
    QTest::mouseClick(find<QPushButton>("auth-primary-action"), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return find<QLineEdit>("auth-password") != nullptr; }));
  }
  std::vector<JSON> logins() const {
    std::vector<JSON> out;
    for (const auto& r : service_.requests())
      if (r["path"] == "/v1/auth/login") out.push_back(JSON::parse(r["body"].get<std::string>()));
    return out;
  }

  testing::FakeAccountService service_{JSON{{"users", {kUser, kHeldUser}}, {"legal", kLegal}, {"routes", JSON::array()}}};
  testing::ScopedEnv trust_{"SSL_CERT_FILE", service_.caFile().string()};
  testing::StoreHarness h_;
  testing::TempDir legal_;
  std::shared_ptr<AccountSessionStore> sessions_ =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  AppStore* store_ = nullptr;
  std::unique_ptr<StoreBridge> bridge_;
  std::unique_ptr<ContentView> view_;
  std::string appearance_;
};

TEST_F(AccountSignIn, AWrongPasswordStaysAndTheRightOneOpensTheWorkspace) {
  continueAs("ann@example.com");
  auto* password = find<QLineEdit>("auth-password");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  QTest::keyClicks(password, "wrong password here");
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(until([&] {
    auto* error = find<QLabel>("auth-error");
    return error && error->text() == "Incorrect password.";
  }));
  EXPECT_NE(find<QLineEdit>("auth-password"), nullptr);  // still on the password step
  ASSERT_EQ(logins().size(), 1u);
  EXPECT_EQ(logins()[0]["email"], "ann@example.com");
  EXPECT_EQ(logins()[0]["password"], "wrong password here");
  save("sign-in-password");
  for (const auto& text : accessibleTexts()) EXPECT_FALSE(text.contains("wrong password")) << text.toStdString();

  password = find<QLineEdit>("auth-password");
  password->clear();
  QTest::keyClicks(password, "correct horse battery");
  for (const auto& text : accessibleTexts()) EXPECT_FALSE(text.contains("horse")) << text.toStdString();
  QTest::mouseClick(find<QPushButton>("auth-primary-action"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return store_->accountAuthState().isAuthenticated(); }));
  ASSERT_TRUE(until([&] { return find("workspace") != nullptr; }));
  EXPECT_EQ(logins().back()["password"], "correct horse battery");
  ASSERT_TRUE(sessions_->readSession().has_value());
  EXPECT_TRUE(sessions_->readSession()->has_value());  // the session is stored
}

// A sign-in that begins and ends between two refreshes of the screen leaves no busy state for it
// to see: the screen still ends its submission, the sentence beside a field that takes input.
TEST_F(AccountSignIn, ASignInThatEndsBeforeTheScreenRefreshesStillEndsItsSubmission) {
  continueAs("ann@example.com");
  auto* password = find<QLineEdit>("auth-password");
  QTest::keyClicks(password, "wrong password here");
  QTest::keyClick(password, Qt::Key_Return);
  // The store's turns only, no screen refresh between: the answer arrives first.
  ASSERT_TRUE(h_.runUntil([&] { return logins().size() == 1 && !store_->accountSession().isAccountAuthBusy(); }));
  ASSERT_TRUE(until([&] {
    auto* error = find<QLabel>("auth-error");
    auto* field = find<QLineEdit>("auth-password");
    return error && error->text() == "Incorrect password." && field && field->isEnabled();
  }));
  EXPECT_TRUE(find<QPushButton>("auth-primary-action")->isEnabled());
}

// The screen loads the service's documents; "New to Velmora? Create account" shows them in the
// acknowledgement row, and "Terms of Use" opens the document's sheet.
TEST_F(AccountSignIn, CreateAccountShowsTheServicesDocumentsInASheet) {
  ASSERT_TRUE(until([&] {
    for (const auto& r : service_.requests())
      if (r["method"] == "GET" && r["path"] == "/v1/legal/documents") return true;
    return false;
  }));
  QTest::mouseClick(find<QPushButton>("auth-mode-switch"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return find<QPushButton>("auth-terms-link") != nullptr; }))
      << store_->accountLegal().accountLegalDocumentsMessage().value_or("(no message)") << " docs "
      << store_->accountLegal().accountLegalDocuments().has_value();
  EXPECT_NE(find<QPushButton>("auth-privacy-link"), nullptr);
  EXPECT_TRUE(find("auth-legal-acknowledgement")->isEnabled());
  QTest::mouseClick(find<QPushButton>("auth-terms-link"), Qt::LeftButton);
  QWidget* sheet = nullptr;
  ASSERT_TRUE(until([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == "account-legal-document-sheet" && w->isVisible()) sheet = w;
    return sheet != nullptr;
  }));
  EXPECT_FALSE(sheet->findChild<QTextBrowser*>("account-legal-document-content")->toPlainText().isEmpty());
  sheet->close();
}

// "Forgot password?" opens the recovery sheet with the typed address; the store sends the request,
// a failure shows its sentence above the form with the address kept, and the answer the panel.
TEST_F(AccountSignIn, ForgotPasswordAsksForAResetLinkFromItsSheet) {
  continueAs("ann@example.com");
  QTest::mouseClick(find<QPushButton>("auth-forgot-password"), Qt::LeftButton);
  QWidget* sheet = nullptr;
  ASSERT_TRUE(until([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == "password-recovery" && w->isVisible()) sheet = w;
    return sheet != nullptr;
  }));
  auto* email = sheet->findChild<QLineEdit*>("password-recovery-email");
  auto* send = sheet->findChild<QPushButton*>("password-recovery-request");
  EXPECT_EQ(email->text(), "ann@example.com");
  EXPECT_TRUE(send->isEnabled());
  for (const auto& [typed, enabled] : std::vector<std::pair<QString, bool>>{
           {"", false}, {"ann.example.com", false}, {"  ann@example.com \n", true}}) {
    email->setText(typed);
    EXPECT_EQ(send->isEnabled(), enabled) << typed.toStdString();
  }

  // The service is down: the sheet says so and keeps the address.
  service_.setScript(JSON{{"users", {kUser, kHeldUser}},
                          {"legal", kLegal},
                          {"routes", {{{"path", "/v1/auth/password-recovery-requests"}, {"status", 503},
                                       {"body", JSON{{"message", "down"}}}}}}});
  QTest::mouseClick(send, Qt::LeftButton);
  const auto noticeText = [&]() -> QString {
    for (auto* label : sheet->findChildren<QLabel*>())
      if (label->isVisible() && label->accessibleName().startsWith("Password recovery status: ")) return label->text();
    return {};
  };
  ASSERT_TRUE(until([&] { return !noticeText().isEmpty(); }));
  EXPECT_EQ(noticeText().toStdString(), *store_->accountSession().passwordRecoveryMessage());
  EXPECT_EQ(email->text(), "  ann@example.com \n");
  EXPECT_TRUE(send->isEnabled());
  email->setText("ann@example.com ");  // editing keeps the notice
  EXPECT_FALSE(noticeText().isEmpty());

  service_.setScript(JSON{{"users", {kUser, kHeldUser}}, {"legal", kLegal}, {"routes", JSON::array()}});
  QTest::mouseClick(send, Qt::LeftButton);
  auto* sent = sheet->findChild<QWidget*>("password-recovery-check-email");
  ASSERT_TRUE(until([&] { return sent->isVisible(); }));
  EXPECT_FALSE(email->isVisible());
  std::vector<JSON> asked;
  for (const auto& r : service_.requests())
    if (r["path"] == "/v1/auth/password-recovery-requests") asked.push_back(JSON::parse(r["body"].get<std::string>()));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked.back()["email"], "ann@example.com");  // normalised by the store
  if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    QTest::qWait(60);
    sheet->grab().save(QString(dir) + "/password-recovery-sent" + (appearance_ == "dark" ? "-dark" : "") + ".png");
  }

  // "Send Another Link" brings the form back with the address; Return in the panel closes the sheet.
  QTest::mouseClick(sheet->findChild<QPushButton*>("password-recovery-send-another"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return email->isVisible(); }));
  EXPECT_EQ(email->text(), "ann@example.com ");
  QTest::mouseClick(send, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return sent->isVisible(); }));
  QPointer<QWidget> closing(sheet);
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(until([&] { return !closing || !closing->isVisible(); }));
  EXPECT_NE(find<QLineEdit>("auth-password"), nullptr);  // back on the password step

  // Reopened after a request: the form again, without a notice.
  QTest::mouseClick(find<QPushButton>("auth-forgot-password"), Qt::LeftButton);
  ASSERT_TRUE(until([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == "password-recovery" && w->isVisible() && w != closing) sheet = w;
    return sheet != closing;
  }));
  EXPECT_TRUE(sheet->findChild<QLineEdit*>("password-recovery-email")->isVisible());
  EXPECT_EQ(store_->accountSession().passwordRecoveryOperationState(), AccountPasswordRecoveryOperationState::idle);
  if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    QTest::qWait(60);
    sheet->grab().save(QString(dir) + "/password-recovery" + (appearance_ == "dark" ? "-dark" : "") + ".png");
  }
  sheet->close();
}

// The store's offer of a passkey after a registration shows over the workspace; "Enable Passkey"
// hands the password to the store and empties the field, the store's failure shows in the sheet,
// and closing the sheet dismisses the offer.
TEST_F(AccountSignIn, ThePasskeyOfferRunsOnTheStoreAndClosingDismissesIt) {
  store_->accountSession().loginAccount(service_.origin(), "ann@example.com", "correct horse battery");
  ASSERT_TRUE(until([&] { return find("workspace") != nullptr; }));
  store_->accountPasskeys().passkeySetupPrompt.set(PasskeySetupPrompt{"u1", "Enable Passkey Sign-In", "Ann"});
  QWidget* sheet = nullptr;
  ASSERT_TRUE(until([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (w->objectName() == "passkey-step-up" && w->isVisible()) sheet = w;
    return sheet != nullptr;
  }));
  auto* password = sheet->findChild<QLineEdit*>("passkey-step-up-password");
  QPushButton* enable = nullptr;
  for (auto* button : sheet->findChildren<QPushButton*>())
    if (button->text() == "Enable Passkey") enable = button;
  ASSERT_NE(enable, nullptr);
  EXPECT_FALSE(enable->isEnabled());
  QTest::keyClick(password, ' ');
  EXPECT_TRUE(enable->isEnabled());  // a space is a password
  QTest::keyClicks(password, "correct horse battery");
  QTest::mouseClick(enable, Qt::LeftButton);
  EXPECT_TRUE(sheet->findChild<QLineEdit*>("passkey-step-up-password")->text().isEmpty());
  EXPECT_FALSE(enable->isEnabled());
  // No platform passkeys here: the store's sentence shows and the offer stays.
  const auto errorText = [&]() -> QString {
    for (auto* label : sheet->findChildren<QLabel*>())
      if (label->isVisible() && label->accessibleName().startsWith("Passkey error: ")) return label->accessibleName();
    return {};
  };
  ASSERT_TRUE(until([&] { return !errorText().isEmpty(); }));
  EXPECT_EQ(errorText().toStdString(), "Passkey error: " + *store_->accountSession().passkeyErrorMessage());
  EXPECT_TRUE(store_->accountPasskeys().passkeySetupPrompt().has_value());
  for (const auto& text : accessibleTexts()) EXPECT_FALSE(text.contains("horse")) << text.toStdString();
  if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    QTest::qWait(60);
    sheet->grab().save(QString(dir) + "/enable-passkey" + (appearance_ == "dark" ? "-dark" : "") + ".png");
  }

  QPointer<QWidget> closing(sheet);
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(until([&] { return !store_->accountPasskeys().passkeySetupPrompt().has_value(); }));
  ASSERT_TRUE(until([&] { return !closing || !closing->isVisible(); }));
  EXPECT_NE(find("workspace"), nullptr);
}

// Signed in before the activation: the gate resends the e-mail, and once the service reports the
// account activated (Check Now), Continue opens the workspace.
TEST_F(AccountSignIn, TheGateWaitsForTheActivationAndThenOpensTheWorkspace) {
  JSON cy = {{"id", "u3"}, {"email", "cy@example.com"}, {"password", "a long password"}};
  cy["access"] = {{"access_granted", false}, {"activation", {{"status", "pending"}, {"delivery_status", "pending"}}}};
  const auto script = [&] { return JSON{{"users", {kUser, kHeldUser, cy}}, {"legal", kLegal}, {"routes", JSON::array()}}; };
  service_.setScript(script());
  store_->accountSession().loginAccount(service_.origin(), "cy@example.com", "a long password");
  ASSERT_TRUE(until([&] { return find("account-access-activation-pending") != nullptr; }));
  EXPECT_EQ(find("workspace"), nullptr);
  ASSERT_TRUE(until([&] { return !store_->accountAccess().isAccountAccessBusy(); }));
  auto* resend = find<QPushButton>("account-access-resend-activation");
  ASSERT_TRUE(until([&] { return resend->isEnabled(); }));
  QTest::mouseClick(resend, Qt::LeftButton);
  const auto shows = [&](const QString& text) {
    for (auto* label : view_->findChildren<QLabel*>())
      if (label->isVisibleTo(view_.get()) && label->text() == text) return true;
    return false;
  };
  ASSERT_TRUE(until([&] { return shows("A new activation link was sent."); }));
  // The delivery line follows the answer.
  EXPECT_TRUE(until([&] {
    return shows("Activation email sent. Waiting for confirmation.") && !shows("Activation email delivery is pending.");
  }));
  save("account-access-activation");

  cy["access"] = {{"access_granted", true}};
  service_.setScript(script());
  ASSERT_TRUE(until([&] { return find<QPushButton>("account-access-check-now") != nullptr; }));
  QTest::mouseClick(find<QPushButton>("account-access-check-now"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return find("account-access-activation-confirmed") != nullptr; }));
  save("account-access-activation-confirmed");
  QTest::mouseClick(find<QPushButton>("account-access-activation-continue"), Qt::LeftButton);
  ASSERT_TRUE(until([&] { return find("workspace") != nullptr; }));
  EXPECT_EQ(find("account-access-gate"), nullptr);
}

// Signed in with Terms of Use to agree to: the gate loads the service's documents, Continue waits
// for the box, and the acknowledgement sent names exactly the pending document.
TEST_F(AccountSignIn, TheGatesLegalReviewSendsTheAcknowledgementAndOpensTheWorkspace) {
  JSON dee = {{"id", "u4"}, {"email", "dee@example.com"}, {"password", "a long password"}};
  dee["access"] = {{"access_granted", false},
                   {"legal_review", {{"required", true}, {"terms_of_use", {{"accepted", false}}}}}};
  service_.setScript(JSON{{"users", {kUser, kHeldUser, dee}}, {"legal", kLegal}, {"routes", JSON::array()}});
  store_->accountSession().loginAccount(service_.origin(), "dee@example.com", "a long password");
  ASSERT_TRUE(until([&] { return find("account-access-legal-review") != nullptr; }));
  auto* agree = find<QPushButton>("account-access-legal-continue");
  ASSERT_NE(agree, nullptr);
  EXPECT_EQ(agree->text(), "Agree and Continue");
  auto* box = find<QCheckBox>("account-access-legal-acknowledgement");
  ASSERT_TRUE(until([&] {
    return store_->accountLegal().accountLegalDocumentDisplayState() == AccountLegalDocumentDisplayState::current &&
           !store_->accountAccess().isAccountAccessBusy() && box->isEnabled();
  }));
  EXPECT_FALSE(agree->isEnabled());
  save("account-access-legal-review");
  box->click();
  ASSERT_TRUE(until([&] { return agree->isEnabled(); }));
  QTest::mouseClick(agree, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return find("workspace") != nullptr; }));
  JSON sent;
  for (const auto& r : service_.requests())
    if (r["path"] == "/v1/account/legal/acknowledgements") sent = JSON::parse(r["body"].get<std::string>());
  const std::string body = kLegal["terms_of_use"]["body_markdown"];
  EXPECT_EQ(sent, (JSON{{"terms_version", "2026-08-17"},
                        {"terms_body_sha256", digest::sha256_hex(body)},
                        {"terms_accepted", true}}));
}

TEST_F(AccountSignIn, AHeldSignInFinishesWithTheEmailedCode) {
  continueAs("bob@example.com");
  QTest::keyClicks(find<QLineEdit>("auth-password"), "  spaced password ");
  QTest::keyClick(find<QLineEdit>("auth-password"), Qt::Key_Return);
  ASSERT_TRUE(until([&] { return find<QLineEdit>("auth-pending-login-code") != nullptr; }));
  EXPECT_EQ(logins()[0]["password"], "  spaced password ");  // sent as typed
  auto* approve = find<QPushButton>("auth-pending-login-approve");
  ASSERT_NE(approve, nullptr);
  EXPECT_FALSE(approve->isEnabled());
  ASSERT_TRUE(until([&] { return find<QLineEdit>("auth-pending-login-code")->hasFocus(); }));
  // Typed as a user types: each digit goes where the focus is, and the focus moves on.
  for (const char digit : std::string("12345")) QTest::keyClick(QApplication::focusWidget(), digit);
  EXPECT_FALSE(approve->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), find("auth-pending-login-code-6"));
  save("sign-in-pending-code");
  QTest::keyClick(QApplication::focusWidget(), '6');
  EXPECT_TRUE(approve->isEnabled());
  QTest::mouseClick(approve, Qt::LeftButton);
  ASSERT_TRUE(until([&] { return store_->accountAuthState().isAuthenticated(); }))
      << store_->accountAuthState().message().value_or("");
  ASSERT_TRUE(until([&] { return find("workspace") != nullptr; }));
}

}  // namespace
}  // namespace velmora::mac
