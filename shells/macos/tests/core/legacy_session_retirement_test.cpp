// Retiring an earlier build's production session: staged into the protected item, revoked by a
// scripted account service answer, deleted only when revoked or unknown to the service, two
// passes per start; other origins are never sent anywhere, and without a client no controller.

#include "shell/legacy_session_retirement.hpp"

#include <gtest/gtest.h>

namespace velmora::mac {
namespace {

using Controller = LegacyProductionAccountSessionRetirementController;
using Outcome = LegacyProductionAccountSessionStagingOutcome;
const std::string kOrigin = "https://accounts.example";

StoredAccountSession session(std::string token, std::string origin = kOrigin) {
  return {token, "2030-01-01T00:00:00Z", "refresh-" + token, std::nullopt, std::move(origin)};
}

struct Fixture {
  ManualMainActor actor;
  std::shared_ptr<AccountSessionStore> legacy = std::make_shared<AccountSessionStore>(
      AccountSessionStore::defaultService, AccountSessionStore::defaultAccount, PrivateStoreMode::inMemory);
  std::shared_ptr<AccountSessionStore> pending = std::make_shared<AccountSessionStore>(
      Controller::pendingService, Controller::pendingAccount, PrivateStoreMode::inMemory);
  std::vector<std::string> revoked;  // the access tokens sent to the service
  std::function<AccountLogoutResult()> answer = [] { return AccountLogoutResponse{true}; };

  std::shared_ptr<Controller> make() {
    return Controller::make(actor, kOrigin, legacy, pending,
                            [this](const std::string& token, const std::optional<std::string>& refresh,
                                   std::function<void(AccountLogoutResult)> done) {
                              EXPECT_EQ(refresh, "refresh-" + token);
                              revoked.push_back(token);
                              actor.post([done, result = answer()] { done(result); });
                            });
  }
  std::optional<StoredAccountSession> held(const std::shared_ptr<AccountSessionStore>& store) {
    return *store->readSession();
  }
};

TEST(LegacySessionRetirement, ServiceAnswersDecideDeletion) {
  struct Case {
    const char* name;
    AccountLogoutResult answer;
    bool deleted;
  };
  const Case cases[] = {
      {"accepted", AccountLogoutResponse{true}, true},
      {"not accepted", AccountLogoutResponse{false}, false},
      {"unauthorized", std::unexpected(AccountClientError{AccountClientError::Kind::unauthorized, 0}), true},
      {"401", std::unexpected(AccountClientError{AccountClientError::Kind::httpStatus, 401}), true},
      {"500", std::unexpected(AccountClientError{AccountClientError::Kind::httpStatus, 500}), false},
      {"network", std::unexpected(AccountClientError{}), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.legacy->writeSession(session("a")));
    f.answer = [&] { return c.answer; };
    const auto controller = f.make();
    // Staged at construction: the file copy is gone, the protected item holds it.
    EXPECT_FALSE(f.held(f.legacy)) << c.name;
    EXPECT_EQ(f.held(f.pending), session("a")) << c.name;
    controller->start();
    controller->start();
    f.actor.runUntilIdle();
    EXPECT_EQ(f.revoked, std::vector<std::string>{"a"}) << c.name;
    EXPECT_EQ(f.held(f.pending).has_value(), !c.deleted) << c.name;
  }
}

TEST(LegacySessionRetirement, SecondPassRetiresAFileSessionBehindAStagedOne) {
  Fixture f;
  ASSERT_TRUE(f.pending->writeSession(session("earlier")));
  ASSERT_TRUE(f.legacy->writeSession(session("newer")));
  const auto controller = f.make();  // the item is occupied: the file stays for now
  EXPECT_EQ(f.held(f.legacy), session("newer"));
  controller->start();
  f.actor.runUntilIdle();
  EXPECT_EQ(f.revoked, (std::vector<std::string>{"earlier", "newer"}));
  EXPECT_FALSE(f.held(f.legacy));
  EXPECT_FALSE(f.held(f.pending));
}

TEST(LegacySessionRetirement, OtherOriginsAreNeverSent) {
  Fixture f;
  ASSERT_TRUE(f.legacy->writeSession(session("dev", "http://127.0.0.1:8080")));
  EXPECT_EQ(stageLegacyProductionAccountSession(*f.legacy, *f.pending, kOrigin),
            Outcome::nonProductionSessionPreserved);
  // A staged item without an origin stays where it is.
  ASSERT_TRUE(f.pending->writeSession(session("blank", "")));
  const auto controller = f.make();
  controller->start();
  f.actor.runUntilIdle();
  EXPECT_TRUE(f.revoked.empty());
  EXPECT_EQ(f.held(f.legacy), session("dev", "http://127.0.0.1:8080"));
  EXPECT_EQ(f.held(f.pending), session("blank", ""));
}

TEST(LegacySessionRetirement, NoControllerWithoutAClientForTheProductionOrigin) {
  ManualMainActor actor;
  EXPECT_FALSE(Controller::make(actor, unavailableAccountClientFactory(), std::nullopt));
  EXPECT_FALSE(Controller::make(actor, unavailableAccountClientFactory(), kOrigin));
}

}  // namespace
}  // namespace velmora::mac
