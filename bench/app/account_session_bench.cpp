// The account at launch and at sign-in, against the tests' fake account service:
//   launch: the store's start with a valid stored session until it is signed in (the check of the
//           session with GET /v1/auth/me), against the same request by curl (target 1.5 times,
//           moonshot 1.2);
//   sign-in: a password sign-in from the store's call until it is signed in with the session
//           stored in the Keychain stand-in, against one curl login plus the stand-in's write of a
//           session (target 1.5 times).
// Each round builds a fresh store (not timed). Medians are printed with the load average.
//
// Run: account_session_bench [rounds]

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/build_mode.hpp"
#include "store/account/account_controller.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Sorts a copy. main runs at least 10 rounds, so there is always a value; 40 samples read index
// 20, the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "account_session_bench: %s\n", what);
  std::exit(1);
}

// Used for the expiry times of the stored session, which must lie in the future when the store
// checks them.
std::string isoAfter(std::chrono::seconds offset) { return testing::accountTimestampAfter(offset); }

// One curl run; its wall time in milliseconds.
double curl(const std::vector<std::string>& arguments) {
  // Each argument is put in single quotes for the shell, so the double quotes of the JSON body
  // pass unchanged; an argument must not contain a single quote itself. The time includes starting
  // the shell and curl.
  std::string command = "curl -s -o /dev/null";
  for (const auto& argument : arguments) command += " '" + argument + "'";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) die("curl failed");
  return since(start);
}

AppStoreDependencies dependencies(testing::StoreHarness& h, const std::string& origin,
                                  std::shared_ptr<AccountSessionStore> sessions) {
  // Starts from the harness's own set and replaces the account parts, so everything else stays as
  // the store tests have it.
  auto d = h.dependencies();
  d.localWorkspaceMode = false;
  d.accountSessionStore = std::move(sessions);
  d.accountRegistrationContinuationStore = std::make_shared<AccountRegistrationContinuationStore>(
      "c", "a", AccountRegistrationContinuationStore::Mode::inMemory);
  d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
  // The production policy stays in force, with the fake service's origin named as the production
  // origin here and in the client factory.
  d.accountProductionOrigin = origin;
  d.accountValidationClientFactory = makeAccountClientFactory(AccountOriginAccessPolicy::production, nullptr, origin);
  // Checking a session and signing in share one factory, so both reach the service under the same
  // policy.
  d.accountAuthenticationClientFactory = d.accountValidationClientFactory;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  // Smaller arguments are raised to 10, so `5` still runs 10 rounds.
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 40;
  const json user = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};
  // The token at-1 is the one that the launch case stores and that curl sends, so both ask about
  // the same session.
  testing::FakeAccountService service(
      {{"users", {user}}, {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}}});
  testing::ScopedEnv trust("SSL_CERT_FILE", service.caFile().string());
  const std::string ca = service.caFile().string();
  const std::string origin = service.origin();

  std::vector<double> launch, launchCurl, signIn, signInCurl, writeFloor;
  for (int round = 0; round < rounds; ++round) {
    {
      // The block destroys the harness and its store before curl is timed, so neither is at work
      // in the background.
      testing::StoreHarness h;
      h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
      // Kept in memory, so the launch time has no Keychain access in it.
      auto sessions = std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
      // The access token has an hour left and the refresh token ten days, so neither expires
      // during a round.
      if (!sessions->writeSession({"at-1", isoAfter(std::chrono::hours(1)), "rt-1", isoAfter(std::chrono::hours(240)),
                                   std::nullopt, origin}))
        die("could not store the session");
      auto& store = h.make(dependencies(h, origin, sessions));
      const auto start = Clock::now();
      store.startApplicationServicesIfNeeded();
      if (!h.runUntil([&] { return store.accountAuthState().isAuthenticated(); })) die("launch did not sign in");
      launch.push_back(since(start));
    }
    launchCurl.push_back(curl({"--cacert", ca, "-H", "authorization: Bearer at-1", origin + "/v1/auth/me"}));
    {
      testing::StoreHarness h;
      h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
      auto sessions = std::make_shared<AccountSessionStore>(AccountSessionStore::defaultService,
                                                            AccountSessionStore::defaultAccount,
                                                            AccountSessionStore::Mode::keychain());
      (void)sessions->deleteSession();
      auto& store = h.make(dependencies(h, origin, sessions));
      // Puts the store into the signed-out state without starting the application services, so
      // their work is not part of the sign-in time.
      store.accountSession().applyAccountAuthState(AccountAuthState::unauthenticated(), std::nullopt, false);
      const auto start = Clock::now();
      store.accountSession().loginAccount(origin, "ann@example.com", "correct horse battery");
      if (!h.runUntil([&] { return store.accountAuthState().isAuthenticated(); })) die("sign-in did not sign in");
      signIn.push_back(since(start));
      // The read can fail, or succeed and find nothing; both are ruled out before the saved
      // session is used as the content of the floor's write.
      auto saved = sessions->readSession();
      if (!saved || !*saved) die("the session was not stored");
      // The stand-in's write floor: the same session written again in place of none.
      (void)sessions->deleteSession();
      // The entry was deleted just before, so the floor creates it as the sign-in did, and does
      // not replace an existing one.
      const auto write = Clock::now();
      if (!sessions->writeSession(**saved)) die("could not write the session");
      writeFloor.push_back(since(write));
      (void)sessions->deleteSession();
    }
    // --data makes curl send a POST, with the same credentials as the store's sign-in.
    signInCurl.push_back(curl({"--cacert", ca, "-H", "content-type: application/json", "--data",
                               R"({"email":"ann@example.com","password":"correct horse battery"})",
                               origin + "/v1/auth/login"}));
  }
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  const double launchRatio = median(launch) / median(launchCurl);
  // The sign-in has to ask the service and store the answer, so its floor adds both: 12 ms for
  // curl and 3 ms for the write make 15, and a sign-in of 18 ms gives 1.20.
  const double signInFloor = median(signInCurl) + median(writeFloor);
  const double signInRatio = median(signIn) / signInFloor;
  std::printf("launch (stored session to signed in): %.2f ms; curl GET /v1/auth/me: %.2f ms; ratio %.2f (target 1.5, moonshot 1.2)\n",
              median(launch), median(launchCurl), launchRatio);
  std::printf("password sign-in (call to signed in, stored): %.2f ms; curl login %.2f ms + write floor %.2f ms = %.2f ms; ratio %.2f (target 1.5)\n",
              median(signIn), median(signInCurl), median(writeFloor), signInFloor, signInRatio);
  std::printf("rounds %d, load average %.2f %.2f %.2f\n", rounds, load[0], load[1], load[2]);
  // Exit status 2 means that a target was missed, which sets it apart from the 1 that die()
  // returns. The moonshot is only printed.
  return launchRatio <= 1.5 && signInRatio <= 1.5 ? 0 : 2;
}
