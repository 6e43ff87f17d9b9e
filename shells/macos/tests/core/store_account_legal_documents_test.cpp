// The legal documents as the sign-in screens see them, on the manual main actor with the real
// account client against the fake service's ETag'd pair, and the verified store over real files.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_client/account_http_transport.hpp"
#include "digest/sha256.hpp"
#include "store/account/account_legal_documents.hpp"
#include "support/account_service.hpp"
#include "support/controller_context.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::FakeAccountService;
using testing::TempDir;
using testing::writeFile;
using State = AccountLegalDocumentDisplayState;
using LegalController = AccountLegalDocumentsController;

// Drives loads of the terms and privacy pair and checks which state, message and acknowledgement
// revision each one leaves behind. The JSON helpers build the service's answer from the same texts
// that the harness writes to disk as the shipped pair, so by default the two copies agree and a
// test creates a difference by passing another version or body. Each test changes the service
// script or the server address, calls load(), which runs the actor until loading ends, and then
// reads the controller. The recorded requests show whether the service was asked at all and which
// entity tag went out.
const std::string shippedTerms = "# Terms of Use\n\nThe shipped terms.\n";
const std::string shippedPrivacy = "# Privacy Policy\n\nThe shipped policy.\n";

// The digest is computed from the body passed in, so a document with changed text still carries a
// matching hash. Title and URL come from the kind alone and stay the same across versions.
JSON wireDocument(AccountLegalDocumentKind kind, const std::string& version, const std::string& body) {
  return {{"title", fixedTitle(kind)}, {"version", version}, {"url", canonicalURL(kind)},
          {"body_sha256", digest::sha256_hex(body)}, {"body_markdown", body}};
}

// The tag is passed with its own quotation marks, because they are part of an entity tag and come
// back unchanged in If-None-Match. One version applies to both documents: passing "2026-09-01"
// with new terms also moves the privacy policy to that version, though its text stays the shipped
// one.
JSON legal(const std::string& etag, const std::string& version = "2026-08-17", const std::string& terms = shippedTerms,
           const std::string& privacy = shippedPrivacy) {
  return {{"etag", etag},
          {"terms_of_use", wireDocument(AccountLegalDocumentKind::termsOfUse, version, terms)},
          {"privacy_policy", wireDocument(AccountLegalDocumentKind::privacyPolicy, version, privacy)}};
}

// Serves as both the context and the neighbours that the controller is built with. Members are
// initialized in declaration order, so the service has to come before the trust setting and the
// server address, which both read from it.
struct LegalHarness : testing::ControllerContext, LegalController::Neighbours {
  FakeAccountService service{{{"legal", legal("\"r1\"")}}};
  // Points TLS verification at the fake service's own CA file for the lifetime of the harness.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::string serverURL = service.origin();
  std::shared_ptr<LegalController> legalDocuments;

  // With shipped set to false nothing is written under the bundle path, so the store is given a
  // directory with no manifest and no documents.
  explicit LegalHarness(bool shipped = true) {
    const auto bundle = dir.path() / "Legal";
    if (shipped) {
      writeFile(bundle / "terms-of-use/2026-08-17.md", shippedTerms);
      writeFile(bundle / "privacy-policy/2026-08-17.md", shippedPrivacy);
      // The manifest has to describe the two files just written: same version, and a digest taken
      // from the same text. Changing a body or a file name in one place alone would make the
      // shipped pair inconsistent.
      JSON entries = JSON::array();
      for (const auto& [kind, body] : {std::pair{AccountLegalDocumentKind::termsOfUse, shippedTerms},
                                       std::pair{AccountLegalDocumentKind::privacyPolicy, shippedPrivacy}}) {
        entries.push_back({{"document_kind", rawValue(kind)}, {"title", fixedTitle(kind)}, {"version", "2026-08-17"},
                           {"effective_date", "2026-08-17"}, {"body_sha256", digest::sha256_hex(body)},
                           {"file", resourceFile(kind, "2026-08-17")}, {"canonical_url", canonicalURL(kind)}});
      }
      writeFile(bundle / "legal-manifest.json", JSON{{"schema_version", 2}, {"documents", entries}}.dump());
    }
    // This is the aliasing form of shared_ptr: it shares the owner's reference count but points at
    // the controller. Releasing it never deletes the controller, which is why the destructor does
    // so by hand.
    legalDocuments = std::shared_ptr<LegalController>(
        owner, new LegalController(context, *this, std::make_shared<AccountLegalDocumentStore>(bundle, dir.path() / "Support/Velmora/LegalCache")));
  }
  // The order matters. Tasks are cancelled and the actor is run until they have finished, for at
  // most 10 seconds, while the controller still exists. Then both references to the shared count
  // are dropped, and the raw pointer saved beforehand is deleted last.
  ~LegalHarness() {
    legalDocuments->cancelAllTasks();
    actor.runUntil([&] { return legalDocuments->unfinishedTasks().empty(); }, 10s);
    LegalController* controller = legalDocuments.get();
    legalDocuments.reset();
    owner.reset();
    delete controller;
  }

  // Returns a reference to the member, so a test that assigns serverURL changes what the next call
  // sees.
  const std::string& accountServerURL() const override { return serverURL; }
  // Builds a new client on each call, and turns a failed make() into a null pointer.
  std::shared_ptr<AccountClient> accountLegalDocumentsClient(const std::string& url) const override {
    auto client = AccountClient::make(url, std::make_shared<RedirectRejectingAccountHTTPTransport>());
    return client ? std::make_shared<AccountClient>(std::move(*client)) : nullptr;
  }

  // Forces a load unless told otherwise. The ASSERT returns from this helper alone, so after a
  // timeout the calling test still goes on to its own checks.
  void load(bool force = true) {
    legalDocuments->loadAccountLegalDocuments(force);
    ASSERT_TRUE(actor.runUntil([&] { return !legalDocuments->isAccountLegalDocumentsLoading(); }, 20s));
  }
  std::vector<JSON> legalRequests() const {
    std::vector<JSON> out;
    for (auto& r : service.requests())
      if (r["path"] == "/v1/legal/documents") out.push_back(r);
    return out;
  }
  // Needs at least one recorded request for the documents, because it reads the last one. An empty
  // result means that request carried no If-None-Match header, which is how the tests recognize a
  // request for the whole pair.
  std::optional<std::string> lastTagSent() const {
    const auto requests = legalRequests();
    const auto& headers = requests.back()["headers"];
    return headers.contains("if-none-match") ? std::optional(headers["if-none-match"].get<std::string>()) : std::nullopt;
  }
};

// Follows one controller through several loads, so each step depends on the tag and revision left
// by the one before. The acknowledgement revision goes from 0 to 1 when the text changes, and to 2
// when an update is required.
TEST(StoreAccountLegalDocuments, ConfirmsTheLocalCopyThenRevalidatesByEntityTag) {
  LegalHarness h;
  auto& c = *h.legalDocuments;
  h.load();
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), State::current);
  EXPECT_EQ(c.accountLegalAcknowledgementRevision(), 0) << "the shipped copy on screen is the service's";
  EXPECT_EQ(h.lastTagSent(), std::nullopt);
  EXPECT_EQ(c.accountLegalDocumentsMessage(), std::nullopt);

  // Shown already: a load that is not forced does nothing.
  c.loadAccountLegalDocuments(false);
  EXPECT_FALSE(c.isAccountLegalDocumentsLoading());
  EXPECT_EQ(h.legalRequests().size(), 1u);

  // The confirmed copy's tag goes out; 304 keeps it current.
  h.load();
  EXPECT_EQ(h.lastTagSent(), "\"r1\"");
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), State::current);
  EXPECT_EQ(c.accountLegalAcknowledgementRevision(), 0);

  // A changed revision at the service replaces what was shown and must be reviewed.
  h.service.setScript({{"legal", legal("\"r2\"", "2026-09-01", "# Terms of Use\n\nNew terms.\n")}});
  h.load();
  // The request still carries the old tag, since the new one becomes known with this answer.
  EXPECT_EQ(h.lastTagSent(), "\"r1\"");
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), State::updatedReviewRequired);
  EXPECT_EQ(c.accountLegalAcknowledgementRevision(), 1);
  EXPECT_EQ(c.accountLegalDocuments()->termsOfUse().version(), "2026-09-01");

  // The service flagged a change: the next load asks for the whole pair.
  h.load();
  ASSERT_EQ(c.accountLegalDocumentDisplayState(), State::current);
  c.requireAccountLegalDocumentsUpdate();
  EXPECT_EQ(c.accountLegalDocumentsMessage(), "Updated \u2014 review required");
  EXPECT_EQ(c.accountLegalAcknowledgementRevision(), 2);
  h.load();
  // Requiring an update drops the tag from the request. With it, the service could answer 304 and
  // the pair would not be sent again.
  EXPECT_EQ(h.lastTagSent(), std::nullopt);
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), State::current);
}

// Covers two ways to lack confirmation: a blank address, where no request is made, and a 503
// answer. Both keep the shipped text on screen with the same message.
TEST(StoreAccountLegalDocuments, WithoutAServerOrAnAnswerTheLocalCopyIsAnOfflineCopy) {
  LegalHarness h;
  auto& c = *h.legalDocuments;
  h.serverURL = "  ";
  h.load();
  EXPECT_EQ(c.accountLegalDocuments()->termsOfUse().bodyMarkdown(), shippedTerms);
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), State::offlineCopy);
  EXPECT_EQ(c.accountLegalDocumentsMessage(), "Online verification required");
  EXPECT_TRUE(h.legalRequests().empty());

  h.serverURL = h.service.origin();
  h.service.setScript({{"routes", {{{"path", "/v1/legal/documents"}, {"status", 503}}}}});
  h.load();
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), State::offlineCopy);
  EXPECT_EQ(c.accountLegalDocumentsMessage(), "Online verification required");
  EXPECT_TRUE(c.accountLegalDocuments());

  // A reset clears the documents and the state together, even though the shipped copy is still on
  // disk.
  c.resetAccountLegalDocuments();
  EXPECT_EQ(c.accountLegalDocuments(), std::nullopt);
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), std::nullopt);
}

// The message depends on why nothing can be shown: without a server the installation is named as
// the cause, while after a failed request the user is told to check the connection.
TEST(StoreAccountLegalDocuments, NothingToShowWhenNeitherCopyIsAvailable) {
  LegalHarness h(false);
  auto& c = *h.legalDocuments;
  h.serverURL = "";
  h.load();
  EXPECT_EQ(c.accountLegalDocumentsMessage(), "Terms and Privacy are unavailable in this installation.");
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), std::nullopt);

  h.serverURL = h.service.origin();
  h.service.setScript({{"routes", {{{"path", "/v1/legal/documents"}, {"status", 503}}}}});
  h.load();
  EXPECT_EQ(c.accountLegalDocumentsMessage(),
            "Terms and Privacy could not be loaded. Check your connection and try again.");
  EXPECT_EQ(c.accountLegalDocuments(), std::nullopt);

  // The service's pair cannot be confirmed without a shipped pair to check it against.
  h.service.setScript({{"legal", legal("\"r1\"")}});
  h.load();
  EXPECT_EQ(c.accountLegalDocuments(), std::nullopt);
}

TEST(StoreAccountLegalDocuments, ASupersededAnswerChangesNothing) {
  LegalHarness h;
  auto& c = *h.legalDocuments;
  // The 400 ms delay keeps the answer outstanding while the test resets the controller.
  h.service.setScript({{"legal", legal("\"r1\"")},
                       {"routes", {{{"path", "/v1/legal/documents"}, {"status", 503}, {"delay_ms", 400}}}}});
  c.loadAccountLegalDocuments(true);
  ASSERT_TRUE(c.isAccountLegalDocumentsLoading());
  c.resetAccountLegalDocuments();
  // Waits for the tasks themselves and not for the loading flag, so the checks below run after the
  // superseded load has ended and had its chance to change something.
  h.actor.runUntil([&] { return c.unfinishedTasks().empty(); }, 10s);
  EXPECT_EQ(c.accountLegalDocuments(), std::nullopt);
  EXPECT_EQ(c.accountLegalDocumentsMessage(), std::nullopt);
  EXPECT_FALSE(c.isAccountLegalDocumentsLoading());

  // A newer load takes over: the older answer lands nowhere.
  c.loadAccountLegalDocuments(true);
  // The ID identifies the load in progress. Keeping the first one lets the test show that the
  // forced load below began a new operation and did not join the old one.
  const auto first = c.accountLegalDocumentsOperationID();
  h.service.setScript({{"legal", legal("\"r1\"")}});
  h.load();
  EXPECT_NE(first, c.accountLegalDocumentsOperationID());
  EXPECT_EQ(c.accountLegalDocumentDisplayState(), State::current);
  EXPECT_EQ(c.accountLegalDocumentsMessage(), std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
