// The production app at start retires the production session an earlier local build left in the
// plain session file: a copy of the built bundle made a trusted stable distribution whose Info.json
// names the fake account service, trusting the service's CA through SSL_CERT_FILE. The service gets
// one sign-out with the session's tokens; the file and the protected item are gone after; no token
// reaches the app's output; a session of another origin stays where it is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "digest/sha256.hpp"
#include "platform/spawn.hpp"
#include "private_state/account_session_store.hpp"
#include "support/account_service.hpp"
#include "views/production_bundle.hpp"
#include "text/base64url.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using JSON = nlohmann::json;
using testing::productionBundle;
using testing::RunningCopy;
using testing::startCopy;
using testing::waitFor;

const std::string kLegacyAccess = "at_legacy_5f1c9a7e";
const std::string kLegacyRefresh = "rt_legacy_0b3d8e21";

// The earlier build's session file, owner-only in its owner-only folder.
void writeLegacySession(const fs::path& home, const std::string& origin) {
  const fs::path file = home / "Library/Application Support/Velmora/Authentication/debug-account-session.json";
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  const StoredAccountSession session{kLegacyAccess,          "2030-01-01T00:00:00Z", kLegacyRefresh,
                                     "2030-02-01T00:00:00Z", std::nullopt,           origin};
  testing::writeFile(file, session.encodedJSON());
  ::chmod(file.c_str(), 0600);
}

fs::path legacyFile(const fs::path& home) {
  return home / "Library/Application Support/Velmora/Authentication/debug-account-session.json";
}

fs::path retirementItem(const fs::path& home) {
  return home / "Library/Keychains/Velmora" / text::base64url_encode("Velmora.legacyProductionAccountSessionRetirement") /
         text::base64url_encode("production-file-session");
}

std::vector<JSON> logouts(const testing::FakeAccountService& service) {
  std::vector<JSON> out;
  for (const JSON& request : service.requests())
    if (request["path"] == "/v1/auth/logout") out.push_back(request);
  return out;
}

TEST(AccountRetirementEndToEnd, AProductionCopyRetiresTheEarlierBuildsProductionSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::FakeAccountService service({{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
                                       {"sessions", {{{"access_token", kLegacyAccess}, {"refresh_token", kLegacyRefresh}, {"user", "u1"}}}}});
  testing::TempDir dir;
  const fs::path executable = productionBundle(dir.path() / "bundle", service.origin());
  const fs::path home = dir.path() / "home";
  writeLegacySession(home, service.origin());

  RunningCopy copy;
  startCopy(copy, executable, home, service.caFile());
  ASSERT_TRUE(waitFor([&] { return !logouts(service).empty(); }, 30)) << testing::readFile(copy.log);
  ASSERT_TRUE(waitFor([&] { return !fs::exists(legacyFile(home)) && !fs::exists(retirementItem(home)); }, 10));
  copy.stop();
  const auto signedOut = logouts(service);
  ASSERT_EQ(signedOut.size(), 1u);
  EXPECT_EQ(signedOut[0]["method"], "POST");
  EXPECT_EQ(signedOut[0]["headers"]["authorization"], "Bearer " + kLegacyAccess);
  EXPECT_EQ(JSON::parse(signedOut[0]["body"].get<std::string>()), JSON({{"refresh_token", kLegacyRefresh}}));
  const std::string output = testing::readFile(copy.log);
  EXPECT_EQ(output.find(kLegacyAccess), std::string::npos);
  EXPECT_EQ(output.find(kLegacyRefresh), std::string::npos);
}

TEST(AccountRetirementEndToEnd, ASessionOfAnotherOriginStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::FakeAccountService service;
  testing::TempDir dir;
  const fs::path executable = productionBundle(dir.path() / "bundle", service.origin());
  const fs::path home = dir.path() / "home";
  writeLegacySession(home, "http://127.0.0.1:8080");
  RunningCopy copy;
  startCopy(copy, executable, home, service.caFile());
  // The app stages while it starts, before it listens for other copies knocking.
  ASSERT_TRUE(waitFor(
      [&] { return fs::exists(home / "Library/Application Support/Velmora/ApplicationInstances/production/activate.sock"); },
      30))
      << testing::readFile(copy.log);
  copy.stop();
  EXPECT_TRUE(logouts(service).empty());
  EXPECT_TRUE(fs::exists(legacyFile(home)));
  EXPECT_FALSE(fs::exists(retirementItem(home)));
}

}  // namespace
}  // namespace velmora::mac
