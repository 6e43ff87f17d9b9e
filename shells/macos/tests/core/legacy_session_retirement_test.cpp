// Retiring an earlier build's production session: staged into the protected item, revoked by the
// account service's answer, deleted only when revoked or unknown to the service, two passes per
// start; other origins are never sent anywhere, and without a client no controller. The staging
// itself over the real session file and a store of the test's choosing.

#include "shell/legacy_session_retirement.hpp"

#include <gtest/gtest.h>

#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using Controller = LegacyProductionAccountSessionRetirementController;
using Outcome = LegacyProductionAccountSessionStagingOutcome;
using Kind = AccountClientError::Kind;
const std::string kOrigin = "https://accounts.example";

StoredAccountSession session(std::string token, std::string origin = kOrigin) {
  return {token, "2030-01-01T00:00:00Z", "refresh-" + token, "2030-02-01T00:00:00Z", std::nullopt, std::move(origin)};
}

std::shared_ptr<AccountSessionStore> memoryStore() {
  return std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
}

struct Fixture {
  ManualMainActor actor;
  std::shared_ptr<AccountSessionStore> legacy = memoryStore();
  std::shared_ptr<AccountSessionStore> pending = memoryStore();
  std::vector<std::string> revoked;  // the access tokens sent to the service
  std::function<AccountLogoutResult()> answer = [] { return AccountLogoutResponse{true, "ok"}; };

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
      {"accepted", AccountLogoutResponse{true, "ok"}, true},
      {"not accepted", AccountLogoutResponse{false, "no"}, false},
      {"unauthorized", std::unexpected(AccountClientError(Kind::unauthorized)), true},
      {"401", std::unexpected(AccountClientError::httpStatus(401, "")), true},
      {"500", std::unexpected(AccountClientError::httpStatus(500, "")), false},
      {"network", std::unexpected(AccountClientError(Kind::networkUnavailable)), false},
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
  EXPECT_EQ(LegacyProductionAccountSessionStager(*f.legacy, *f.pending, kOrigin).stage(),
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

// The stager over the session file of an earlier build: each outcome, and compare-and-swap on
// both sides.
TEST(LegacySessionStaging, MovesOnlyAProductionSessionAndOnlyOnce) {
  // A home of its own: other tests of this process may have made the folder in theirs.
  testing::TempDir home;
  testing::ScopedEnv homeEnv("HOME", home.path().string());
  const fs::path file = AccountSessionStore::defaultLocalAdHocFileURL();
  const auto fileStore = std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::fileSystem(file));
  const auto pending = memoryStore();
  LegacyProductionAccountSessionStager stager(*fileStore, *pending, kOrigin);
  EXPECT_EQ(stager.stage(), Outcome::noLegacySession);
  EXPECT_FALSE(fs::exists(file.parent_path()));  // reading creates nothing

  fs::create_directories(file.parent_path());
  testing::writeFile(file, session("a").encodedJSON());
  EXPECT_EQ(stager.stage(), Outcome::staged);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*pending->readSession(), session("a"));
  EXPECT_EQ(stager.stage(), Outcome::noLegacySession);

  // A run cut off after the copy and before the removal ends next time as already staged.
  testing::writeFile(file, session("a").encodedJSON());
  EXPECT_EQ(stager.stage(), Outcome::alreadyStaged);
  EXPECT_FALSE(fs::exists(file));
  // Another session in the item: the file stays.
  testing::writeFile(file, session("b").encodedJSON());
  EXPECT_EQ(stager.stage(), Outcome::pendingRetirementOccupied);
  EXPECT_TRUE(fs::exists(file));
  // An empty or local origin stays in the file.
  for (const std::string& origin : {std::string(""), std::string("http://127.0.0.1:9000")}) {
    const auto untouched = memoryStore();
    testing::writeFile(file, session("c", origin).encodedJSON());
    EXPECT_EQ(LegacyProductionAccountSessionStager(*fileStore, *untouched, kOrigin).stage(),
              Outcome::nonProductionSessionPreserved);
    EXPECT_FALSE(*untouched->readSession());
  }
}

}  // namespace
}  // namespace velmora::mac
