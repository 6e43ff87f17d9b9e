// A running server's login kept proven, through the store on the fake engine: the readiness
// refresh's cadence and its re-scan, and the hidden login proof of a ready server, posted once and
// only with a lease from a fresh scan, torn down when its login changes.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::ScannedServer;
using testing::StoreHarness;
using Error = AuthenticatedServerBrowserError;
using Snapshot = AuthenticatedServerDOMSnapshot;

const std::string kRefreshReport =
    R"({"schema_version":"server_readiness_refresh.v1","project_root":"/w/p","application_name":"Server",)"
    R"("status":"ready","changed":true,"message":"Server login ready"})";

// The one server of project "/w/p", as the card would show it and the browser could reach it.
ScannedServer server(const std::string& status, std::uint32_t pid = 41) {
  ScannedServer s(pid, "/w/p");
  // An instance id as the engine writes one: 64 lower-case hex digits.
  s.instance = std::string(62, 'a') + std::to_string(pid);
  s.status = status;
  s.serverURL = "http://127.0.0.1:8180/pc/PolicyCenter.do";
  s.serverPort = 8180;
  s.evidence = {{"ui_port_owner", "127.0.0.1:8180"}, {"gw_env", "gw.pc.env=dev"}};
  return s;
}

// A polling store that knows project "/w/p" (environment "dev") and scans `scan`.
AppStore& proofPollingStore(StoreHarness& h, const std::vector<ScannedServer>& scan, AppStoreDependencies dependencies,
                       int scanMilliseconds = 0) {
  testing::DiscoveryEntryJSON entry;
  entry.id = "p";
  entry.root = "/w/p";
  entry.environment = "dev";
  h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON(entry)}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  const auto report = testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), scan);
  if (scanMilliseconds > 0)
    h.script("scan-processes", {"sleep:" + std::to_string(scanMilliseconds), "out:" + report});
  else
    h.answer("scan-processes", report);
  h.answer("refresh-server-readiness", kRefreshReport);
  auto& store = h.make(std::move(dependencies));
  store.startProcessPolling("/w/p", "Server");
  return store;
}

bool hasArgument(const std::vector<std::string>& arguments, const std::string& value) {
  return std::ranges::find(arguments, value) != arguments.end();
}
// Scans limited to the project: the lease scans of the login proof.
int leaseScans(const StoreHarness& h) {
  int count = 0;
  for (int call = 1; call <= h.calls("scan-processes"); ++call)
    if (hasArgument(h.arguments("scan-processes", call), "--project-root")) ++count;
  return count;
}

TEST(ServerReadinessRefreshes, ARunningServerIsReprobedOncePerCoolDownAndRescanned) {
  StoreHarness h;
  auto& store = proofPollingStore(h, {server("running")}, h.dependencies());
  const auto key = ServerLifecycleController::serverReadinessRefreshKey("/w/p", "Server");
  ASSERT_TRUE(h.runUntil([&] { return h.calls("refresh-server-readiness") == 1; }));
  EXPECT_EQ(
      h.arguments("refresh-server-readiness", 1),
      (std::vector<std::string>{"refresh-server-readiness", "--pretty", "--project-root", "/w/p", "--application-name",
                                "Server", "--project-name", "p", "--timeout-ms", "120000"}));
  // Its end frees the key and scans again at once. The clock stands still, so the polling loop has
  // run its first pass only: a second scan is the refresh's. (A count read here could already hold
  // that rescan: the refresh may have ended before the test saw it called.)
  ASSERT_TRUE(h.runUntil([&] {
    return !store.serverLifecycle().hasServerReadinessRefresh(key) && h.calls("scan-processes") >= 2;
  }));
  EXPECT_EQ(h.calls("scan-processes"), 2);

  // Scans for the next two minutes start none; the first one after them does.
  for (int i = 0; i < 11; ++i) {
    h.advance(10s);
    h.settle();
  }
  EXPECT_EQ(h.calls("refresh-server-readiness"), 1);
  h.advance(11s);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("refresh-server-readiness") == 2; }));

  // Stopping polling cancels it and forgets the cool-down.
  store.stopProcessPolling();
  EXPECT_FALSE(store.serverLifecycle().hasServerReadinessRefresh(key));
}

TEST(ServerReadinessRefreshes, OnlyARunningServerThatNeedsAccountReadinessIsProbed) {
  for (const auto& [status, launchedByIDE] :
       {std::pair{"ready", false}, std::pair{"starting", false}, std::pair{"running", true}}) {
    SCOPED_TRACE(std::string(status) + (launchedByIDE ? " IDE-launched" : ""));
    StoreHarness h;
    auto scanned = server(status);
    if (launchedByIDE) scanned.evidence.emplace_back("ide_launch_owner", "studio");
    scanned.serverURL.reset();  // no browser target: this store's registry opens no real browser
    auto& store = proofPollingStore(h, {scanned}, h.dependencies());
    ASSERT_TRUE(h.runUntil([&] { return store.processPresentation().snapshot.has_value(); }));
    for (int i = 0; i < 3; ++i) {
      h.advance(1s);
      h.settle();
    }
    EXPECT_EQ(h.calls("refresh-server-readiness"), 0);
  }
}

// The hidden browser, scripted: a login page, then the application's screen once posted.
struct Pages {
  int made = 0;
  std::vector<std::string> posted;
  std::vector<std::string> leaseErrors;
};

class ScriptedLoginSession final : public AuthenticatedServerLoginSession {
 public:
  explicit ScriptedLoginSession(Pages& pages) : pages_(pages) { ++pages_.made; }
  std::optional<Error> begin(double) override { return std::nullopt; }
  std::optional<Error> validate() const override {
    return disposed_ ? std::optional(Error::proofAlreadyInvalidated) : std::nullopt;
  }
  void captureDOMSnapshot(std::function<void(std::expected<Snapshot, Error>)> done) override {
    done(posted_ ? Snapshot{"complete", false, true, "DesktopScreen"} : Snapshot{"complete", true, false, ""});
  }
  std::expected<bool, Error> submitLogin(std::string_view username, std::string_view, const Url&, double,
                                         const LeaseProvider& lease,
                                         const std::function<std::optional<Error>()>& willSubmit) override {
    auto held = lease();
    if (!held) {
      pages_.leaseErrors.push_back(std::to_string(static_cast<int>(held.error())));
      return std::unexpected(Error::credentialSubmissionValidationFailed);
    }
    if (auto refused = willSubmit()) return std::unexpected(*refused);
    pages_.posted.emplace_back(username);
    posted_ = true;
    return true;
  }
  void dispose() override { disposed_ = true; }
  bool isProofNavigationFinished() const override { return true; }

 private:
  Pages& pages_;
  bool posted_ = false;
  bool disposed_ = false;
};

struct ProofFixture {
  explicit ProofFixture(int scanMilliseconds = 0) {
    auto dependencies = h.dependencies();
    dependencies.authenticatedServerBrowserRegistry = registry;
    store = &proofPollingStore(h, {server("ready")}, std::move(dependencies), scanMilliseconds);
  }
  StoreHarness h;
  Pages pages;
  std::shared_ptr<AuthenticatedServerBrowserRegistry> registry = std::make_shared<AuthenticatedServerBrowserRegistry>(
      h.actor, [this](const AuthenticatedServerTarget&) { return std::make_shared<ScriptedLoginSession>(pages); });
  AppStore* store = nullptr;
};

TEST(ServerLoginProofs, AReadyServerIsProvenOnceWithALeaseFromAFreshScan) {
  ProofFixture f;
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return !f.registry->completedTargets().empty(); }))
      << f.pages.made << " sessions, lease errors " << ::testing::PrintToString(f.pages.leaseErrors) << ", "
      << leaseScans(f.h) << " lease scans, " << f.store->serverLifecycle().authenticatedServerProofTaskCount()
      << " tasks";
  EXPECT_EQ(f.pages.posted, std::vector<std::string>{"su"});
  EXPECT_EQ(f.pages.made, 1);
  // The lease came from a scan limited to the target's project and Application.
  ASSERT_EQ(leaseScans(f.h), 1);
  const auto identity = *f.registry->completedTargets().begin();
  EXPECT_EQ(identity.pid, 41u);
  EXPECT_EQ(identity.environment, "dev");
  ASSERT_TRUE(f.h.runUntil([&] { return f.store->serverLifecycle().authenticatedServerProofTaskCount() == 0; }));

  // Later scans of the proven server start nothing.
  for (int i = 0; i < 3; ++i) {
    f.h.advance(1s);
    f.h.settle();
  }
  EXPECT_EQ(f.pages.made, 1);
  EXPECT_EQ(f.store->serverLifecycle().authenticatedServerProofTaskCount(), 0u);
  // A changed login voids the proof: the next target carries the new revision and is proven anew.
  f.store->serverLifecycle().invalidateAuthenticatedServerBrowser("/w/p/", " Server ");
  EXPECT_EQ(f.store->serverLifecycle().authenticatedServerCredentialRevision("/w/p", "Server"), 1u);
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return f.pages.posted.size() == 2; }));
  EXPECT_EQ(f.pages.made, 2);
}

TEST(ServerLoginProofs, ALoginChangeDuringTheLeaseScanPostsNothingAndLeavesNoTask) {
  ProofFixture f(400);
  // The lease scan is under way (the engine runs it off the main actor).
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return leaseScans(f.h) == 1; }, 10ms, 400));
  ASSERT_EQ(f.store->serverLifecycle().authenticatedServerProofTaskCount(), 1u);
  f.store->serverLifecycle().invalidateAuthenticatedServerBrowser("/w/p", "Server");
  EXPECT_EQ(f.store->serverLifecycle().authenticatedServerProofTaskCount(), 0u);
  f.h.settle();
  f.h.settle();
  EXPECT_TRUE(f.pages.posted.empty());
  EXPECT_TRUE(f.registry->submittedCredentialTargets().empty());
}

TEST(ServerLoginProofs, NoSnapshotCancelsEveryProof) {
  ProofFixture f(400);
  ASSERT_TRUE(f.h.runUntilAdvancing([&] { return leaseScans(f.h) == 1; }, 10ms, 400));
  ASSERT_EQ(f.store->serverLifecycle().authenticatedServerProofTaskCount(), 1u);
  f.store->serverLifecycle().reconcileAuthenticatedServerBrowser(std::nullopt);
  EXPECT_EQ(f.store->serverLifecycle().authenticatedServerProofTaskCount(), 0u);
  f.h.settle();
  f.h.settle();
  EXPECT_TRUE(f.pages.posted.empty());
  ASSERT_EQ(f.registry->admittedTargets().size(), 1u);
  EXPECT_FALSE(f.registry->isProving(*f.registry->admittedTargets().begin()));
}

}  // namespace
}  // namespace velmora::mac
