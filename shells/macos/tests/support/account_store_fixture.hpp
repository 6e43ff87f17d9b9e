#pragma once
// The account as the store runs it, with the real account client against the fake account service
// and the fake engine: a store whose session and registration continuation stores live in memory,
// the service's users, and the waits the account tests share.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/account/account_controller.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac::account_store {

using testing::FakeAccountService;
using testing::StoreHarness;
using JSON = nlohmann::json;
using S = AccountAuthState;

inline const JSON kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};
// Held for an e-mailed code ("123456").
inline const JSON kHeldUser = {{"id", "u2"}, {"email", "bob@example.com"}, {"password", "  spaced password "}, {"step_up", true}};

inline std::string isoAfter(std::chrono::seconds offset) { return testing::accountTimestampAfter(offset); }

// A signed-in session the service knows as "at-1" / "rt-1".
inline StoredAccountSession knownSession(const std::string& origin) {
  return {"at-1", isoAfter(std::chrono::hours(1)), "rt-1", isoAfter(std::chrono::hours(24 * 30)), std::nullopt, origin};
}

struct AccountStore {
  FakeAccountService service{script()};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  StoreHarness h;
  std::shared_ptr<AccountSessionStore> sessions =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  std::shared_ptr<AccountRegistrationContinuationStore> continuations =
      std::make_shared<AccountRegistrationContinuationStore>("c", "a",
                                                             AccountRegistrationContinuationStore::Mode::inMemory);
  AppStore* store = nullptr;

  static JSON script(JSON routes = JSON::array()) {
    return {{"users", {kUser, kHeldUser}},
            {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
            {"routes", std::move(routes)}};
  }
  void reply(JSON routes) { service.setScript(script(std::move(routes))); }
  JSON lastBody(const std::string& path) const {
    JSON found;
    for (const auto& r : service.requests())
      if (r["path"] == path) found = JSON::parse(r["body"].get<std::string>(), nullptr, false);
    return found;
  }
  const AccountPendingLogin* pending() const {
    const auto* p = std::get_if<S::PendingLogin>(&store->accountAuthState().value);
    return p ? &p->login : nullptr;
  }
  // Signs in with the password and waits for the outcome.
  bool signIn(const std::string& email, const std::string& password) {
    account().loginAccount(service.origin(), email, password);
    return settle();
  }

  AppStoreDependencies dependencies() {
    auto d = h.dependencies();
    d.localWorkspaceMode = false;
    d.accountSessionStore = sessions;
    d.accountRegistrationContinuationStore = continuations;
    d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
    d.accountProductionOrigin = service.origin();
    const auto factory = makeAccountClientFactory(AccountOriginAccessPolicy::production, nullptr, service.origin());
    d.accountAuthenticationClientFactory = factory;
    d.accountValidationClientFactory = factory;
    d.accountPasskeyClientFactory = factory;
    return d;
  }
  AppStore& make() { return make(dependencies()); }
  AppStore& make(AppStoreDependencies d) {
    h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    store = &h.make(std::move(d));
    return *store;
  }
  AccountController& account() { return store->accountSession(); }
  // Launch: the saved session is checked; true once the check has ended.
  bool launch() {
    store->startApplicationServicesIfNeeded();
    return settle();
  }
  bool settle() { return h.runUntil([&] { return !account().isAccountAuthBusy(); }); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : service.requests()) out.push_back(request["method"].get<std::string>() + " " +
                                                                 request["path"].get<std::string>());
    return out;
  }
  std::optional<StoredAccountSession> saved() const { return *sessions->readSession(); }
};

}  // namespace velmora::mac::account_store
