// The in-app browser's server target, its page judgements and proofs, and the single-use
// credential submission lease made from a scan.

#include <gtest/gtest.h>

#include <thread>

#include "server_ops/credential_submission_lease.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using TargetError = AuthenticatedServerTargetError;
using LeaseError = AuthenticatedServerCredentialSubmissionError;
using Clock = std::chrono::system_clock;
using Decision = AuthenticatedServerDOMRevalidationDecision;

// Lower case matters: a later case swaps in 64 capital letters to show that the instance
// identifier is compared exactly.
const std::string kID(64, 'a');

// Valid by default, so a test changes one argument and can put the outcome down to it. Pid and
// instance identifier are fixed to match the scan built by `scanned`. The address must parse, as
// it is dereferenced unchecked.
std::expected<AuthenticatedServerTarget, TargetError> target(const std::string& root = "/w/p",
                                                             const std::string& url = "http://127.0.0.1:8080/pc",
                                                             std::uint64_t revision = 1,
                                                             std::optional<std::string> title = std::nullopt) {
  return AuthenticatedServerTarget::make(root, "Server", "local", 42, kID, revision, *Url::parse(url), title);
}

TEST(AuthenticatedServerTarget, ConstructionAndURLs) {
  ASSERT_TRUE(target());
  EXPECT_EQ(target()->displayTitle(), "Server \u2014 local");
  EXPECT_EQ(target()->identity().serverURL, "http://127.0.0.1:8080/pc");
  // A relative root is refused; the project root has to be absolute.
  EXPECT_EQ(target("p").error(), TargetError::invalidProjectRoot);
  const Url url = *Url::parse("http://localhost:8080/");
  // One argument is wrong at a time: a trailing space in the name, a tab inside the environment, a
  // zero pid, and a leading space in the instance identifier. They are refused, not trimmed into
  // shape.
  EXPECT_EQ(AuthenticatedServerTarget::make("/p", "Server ", "local", 1, kID, 0, url).error(),
            TargetError::invalidApplicationName);
  EXPECT_EQ(AuthenticatedServerTarget::make("/p", "Server", "lo\tcal", 1, kID, 0, url).error(),
            TargetError::invalidEnvironment);
  EXPECT_EQ(AuthenticatedServerTarget::make("/p", "Server", "local", 0, kID, 0, url).error(),
            TargetError::invalidProcessID);
  EXPECT_EQ(AuthenticatedServerTarget::make("/p", "Server", "local", 1, " x", 0, url).error(),
            TargetError::invalidProcessInstanceID);

  for (const char* allowed :
       {"http://localhost:8080/pc/PolicyCenter.do", "https://localhost:8443/pc", "https://[::1]/"}) {
    EXPECT_TRUE(AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(*Url::parse(allowed))) << allowed;
  }
  // Each address breaks a different rule: user information, query, fragment, scheme, and a host
  // that is not loopback. Building a target with it must fail for the same address.
  for (const char* refused : {"http://u@localhost:8080/", "http://localhost:8080/?x=1", "http://localhost:8080/#f",
                              "ftp://localhost/", "http://192.168.1.2:8080/"}) {
    EXPECT_FALSE(AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(*Url::parse(refused))) << refused;
    EXPECT_EQ(target("/w/p", refused).error(), TargetError::invalidServerURL);
  }

  // Nothing is left of this title once its control characters are gone, so the default one is
  // used.
  EXPECT_EQ(target("/w/p", "http://127.0.0.1:8080/pc", 1, std::string("\x01\x02"))->displayTitle(),
            "Server \u2014 local");
  // A long title is cut to 160 characters instead of being refused.
  EXPECT_EQ(target("/w/p", "http://127.0.0.1:8080/pc", 1, std::string(200, 't'))->displayTitle(),
            std::string(160, 't'));
  EXPECT_EQ(*target("/w/p", "http://127.0.0.1:8080/pc", 1, std::string(" T\x07itle ")), *target());  // title aside
}

TEST(AuthenticatedServerTarget, PageJudgementsAndProofs) {
  // The capital letter is deliberate: the ready state is compared without regard to case.
  AuthenticatedServerDOMSnapshot page{"Complete", false, true, "PolicySummary"};
  EXPECT_TRUE(page.provesLoadedNonLoginScreen());
  EXPECT_EQ(page.proofRevalidationDecision(), Decision::retainProof);
  // A visible screen is no proof if its identifier names a login screen, nor if the identifier is
  // longer than 160 characters.
  EXPECT_FALSE((AuthenticatedServerDOMSnapshot{"complete", false, true, "LoginScreen"}).provesLoadedNonLoginScreen());
  EXPECT_FALSE(
      (AuthenticatedServerDOMSnapshot{"complete", false, true, std::string(161, 's')}).provesLoadedNonLoginScreen());
  // Blanks and case are ignored when looking for a login identifier, so this revokes the proof. A
  // page still loading gives no verdict and is tried again, and a visible login form outweighs a
  // visible screen root.
  EXPECT_EQ((AuthenticatedServerDOMSnapshot{"complete", false, true, " LOGIN "}).proofRevalidationDecision(),
            Decision::revokeProof);
  EXPECT_EQ((AuthenticatedServerDOMSnapshot{"loading", false, false, ""}).proofRevalidationDecision(), Decision::retry);
  EXPECT_EQ((AuthenticatedServerDOMSnapshot{"complete", true, true, "X"}).proofRevalidationDecision(),
            Decision::revokeProof);

  const AuthenticatedServerDOMSnapshot login{"complete", true, false, ""};
  using AuthenticatedServerLoginProofPolicy::submissionAction;
  EXPECT_EQ(submissionAction(login, false), AuthenticatedServerLoginSubmissionAction::submitCredentials);
  // The same page with the credentials already submitted leads to waiting, which keeps one proof
  // from posting twice.
  EXPECT_EQ(submissionAction(login, true), AuthenticatedServerLoginSubmissionAction::waitForScreen);

  AuthenticatedServerNavigationRejectionLifecycle lifecycle;
  EXPECT_FALSE(lifecycle.recordRejectedNavigation(false));
  EXPECT_FALSE(lifecycle.recordRejectedNavigation(std::nullopt));
  EXPECT_TRUE(lifecycle.allowsProof(0));
  EXPECT_TRUE(lifecycle.recordRejectedNavigation(true));
  // The rejected main-frame navigation moved the lifecycle on, so a proof begun at generation 0 no
  // longer counts. The two rejections before it, with false and unknown flags, had no such effect.
  EXPECT_FALSE(lifecycle.allowsProof(0));

  const auto t = Clock::now();
  const AuthenticatedServerProof proof(*target(), t, AuthenticatedServerProofPolicy::lifetime, std::string(170, 'x'));
  // The proof cuts the identifier to 160 characters, unlike the page judgement above, which turns
  // a longer one down.
  EXPECT_EQ(proof.screenIdentifier.size(), 160u);
  // The lifetime is 300 seconds with its end excluded: valid at 299.9, no longer at 300. Another
  // revision of the target is refused even at the moment of issue.
  EXPECT_TRUE(proof.isValid(*target(), t + 299900ms));
  EXPECT_FALSE(proof.isValid(*target(), t + 300s));
  EXPECT_FALSE(proof.isValid(*target("/w/p", "http://127.0.0.1:8080/pc", 2), t));

  // A running server is enough for the exact-target gate, while the web action gate waits for
  // ready. An unknown status does not pass.
  EXPECT_TRUE(ExactServerBrowserTargetStatusGate::allows(ServerProcessStatus::fromWireName("running")));
  EXPECT_FALSE(ServerWebActionStatusGate::allows(ServerProcessStatus::fromWireName("running")));
  EXPECT_TRUE(ServerWebActionStatusGate::allows(ServerProcessStatus::fromWireName("ready")));
  EXPECT_FALSE(ExactServerBrowserTargetStatusGate::allows(std::nullopt));
}

// A scanned server exactly as the target names it, observed at `observedAt`.
ProcessScanSnapshot scanned(Clock::time_point observedAt) {
  // The root has a trailing slash that the target's lacks, and the two must still match.
  auto server = testing::server(42, "/w/p/", "Server");
  server.serverStatus = ServerProcessStatus::fromWireName("ready");
  server.serverPort = 8080;
  server.serverURL = "http://127.0.0.1:8080/pc";
  // The order of these entries matters, because tests edit them by index: 0 is the application
  // name already present, 1 the instance identifier, 2 the environment and 3 the port owner.
  server.evidence.push_back(testing::evidence("process_instance_id", kID));
  server.evidence.push_back(testing::evidence("gw_env", "gw.pc.env=local"));
  server.evidence.push_back(testing::evidence("ui_port_owner", "127.0.0.1:8080"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(observedAt.time_since_epoch()).count();
  return testing::snapshot({server}, static_cast<std::uint64_t>(ms));
}

LeaseError leaseError(const ProcessScanSnapshot& snapshot, Clock::time_point now,
                      const AuthenticatedServerTarget& t = *target()) {
  // Reduces the outcome to one error value so that accepted and refused scans can be compared in
  // the same way.
  const auto lease = AuthenticatedServerCredentialSubmissionPolicy::makeLease(snapshot, t, now);
  return lease ? LeaseError::leaseAlreadyConsumed : lease.error();  // the first stands for "made"
}

TEST(CredentialSubmissionLease, ChecksTheScan) {
  // Whole milliseconds, as the scan records its time.
  const Clock::time_point now = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
  const auto made = AuthenticatedServerCredentialSubmissionPolicy::makeLease(scanned(now), *target(), now);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->expiresAt() - (*made)->issuedAt(), std::chrono::seconds(2));

  // Starts from a fresh, acceptable scan for every call, so the error comes from the single edit
  // and edits do not add up.
  const auto changed = [&](auto edit) {
    auto s = scanned(now);
    edit(s);
    return leaseError(s, now);
  };
  EXPECT_EQ(changed([](auto& s) { s.mode = "full"; }), LeaseError::unsafeSnapshot);
  EXPECT_EQ(changed([](auto& s) { s.safety.signalsSent = 1; }), LeaseError::unsafeSnapshot);
  EXPECT_EQ(changed([](auto& s) { s.safety.commandLinesRedacted = false; }), LeaseError::unsafeSnapshot);
  EXPECT_EQ(changed([](auto& s) { s.scanWarnings = {"lsof failed"}; }), LeaseError::unsafeSnapshot);
  // The age limit is inclusive: exactly 20 seconds passes and one millisecond more does not. If
  // `now` had a fraction of a millisecond, cutting it off in the scan would add to the age and tip
  // this case over.
  EXPECT_EQ(leaseError(scanned(now - 20s), now), LeaseError::leaseAlreadyConsumed);
  EXPECT_EQ(leaseError(scanned(now - 20001ms), now), LeaseError::staleSnapshot);
  // A scan may lie up to 2 seconds ahead of the clock, that limit included; 2.5 seconds is too
  // far.
  EXPECT_EQ(leaseError(scanned(now + 2s), now), LeaseError::leaseAlreadyConsumed);
  EXPECT_EQ(leaseError(scanned(now + 2500ms), now), LeaseError::snapshotTooFarInFuture);
  // Exactly one process must match: two copies are as unacceptable as none, which the changed pid
  // below produces.
  EXPECT_EQ(changed([](auto& s) { s.processes.push_back(s.processes[0]); }), LeaseError::targetProcessNotUnique);
  EXPECT_EQ(changed([](auto& s) { s.processes[0].pid = 43; }), LeaseError::targetProcessNotUnique);
  // A second application name is refused even though it repeats the first, since the evidence must
  // be unambiguous.
  EXPECT_EQ(
      changed([](auto& s) { s.processes[0].evidence.push_back(testing::evidence("application_name", "Server")); }),
      LeaseError::targetChanged);
  // Evidence is compared exactly: a trailing space, a change of case or a shortened environment
  // key counts as a changed target.
  EXPECT_EQ(changed([](auto& s) { s.processes[0].evidence[0].source = "Server "; }), LeaseError::targetChanged);
  EXPECT_EQ(changed([](auto& s) { s.processes[0].evidence[1].source = std::string(64, 'A'); }),
            LeaseError::targetChanged);
  EXPECT_EQ(changed([](auto& s) { s.processes[0].evidence[2].source = "pc.env=local"; }), LeaseError::targetChanged);
  EXPECT_EQ(changed([](auto& s) { s.processes[0].serverStatus = ServerProcessStatus::fromWireName("starting"); }),
            LeaseError::targetChanged);
  // The port is the same, but the listener belongs to another loopback address than the target's.
  // A scan without a port fails with the same error.
  EXPECT_EQ(changed([](auto& s) { s.processes[0].evidence[3].source = "[::1]:8080"; }),
            LeaseError::listenerOwnerChanged);
  EXPECT_EQ(changed([](auto& s) { s.processes[0].serverPort.reset(); }), LeaseError::listenerOwnerChanged);

  // An address without a port on http resolves to 80, which is not the server's port 8080.
  auto portless = scanned(now);
  portless.processes[0].serverURL = "http://127.0.0.1/pc";
  // Scan and target carry the same address here, so the refusal comes from the port and not from
  // differing addresses.
  EXPECT_EQ(leaseError(portless, now, *target("/w/p", "http://127.0.0.1/pc")), LeaseError::targetChanged);
  EXPECT_TRUE(indicatesTargetOrListenerChange(LeaseError::listenerOwnerChanged));
  EXPECT_FALSE(indicatesTargetOrListenerChange(LeaseError::staleSnapshot));
}

TEST(CredentialSubmissionLease, IsConsumedOnceWithinItsWindow) {
  const auto now = Clock::now();
  auto lease = *AuthenticatedServerCredentialSubmissionPolicy::makeLease(scanned(now), *target(), now);
  // A refused attempt must not use the lease up: after a wrong target, a time too early and a time
  // too late it is still unconsumed.
  EXPECT_EQ(lease->consume(*target("/w/p", "http://127.0.0.1:8080/pc", 2), now).error(),
            LeaseError::leaseTargetChanged);
  EXPECT_EQ(lease->consume(*target(), now - 1ms).error(), LeaseError::leaseNotYetValid);
  // The window includes its start and excludes its end, so exactly two seconds after issue is
  // already too late.
  EXPECT_EQ(lease->consume(*target(), now + 2s).error(), LeaseError::leaseExpired);
  EXPECT_FALSE(lease->isConsumed());

  // Two racing consumers: exactly one succeeds.
  std::atomic<int> succeeded{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    // The threads share the lease and the counter by reference, so they are joined before either
    // is read or goes out of scope.
    racers.emplace_back([&] {
      if (lease->consume(*target(), now)) ++succeeded;
    });
  }
  for (auto& r : racers) r.join();
  EXPECT_EQ(succeeded, 1);
  // Target and time are still right, so the refusal can come only from the earlier consumption.
  EXPECT_EQ(lease->consume(*target(), now).error(), LeaseError::leaseAlreadyConsumed);
}

}  // namespace
}  // namespace velmora::mac
