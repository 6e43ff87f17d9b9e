// The login proof registry over a scripted session, on the manual actor and its virtual clock:
// callers join one proof, credentials go to an identity once, a rejected login shows at the
// deadline, failures back off, and suspension, reconciliation and invalidation tear proofs down.

#include "server_ops/authenticated_server_browser_registry.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/logger.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Error = AuthenticatedServerBrowserError;
using Result = AuthenticatedServerProofResult;
using Snapshot = AuthenticatedServerDOMSnapshot;

// The four values are, in order, the ready state, whether the login form is visible, whether a
// screen root is visible, and the screen identifier. The first page makes the registry post the
// credentials; the second is accepted as proof of a login.
const Snapshot kLoginPage{"complete", true, false, ""};
const Snapshot kScreen{"complete", false, true, "DesktopScreen"};

// What the scripted pages show, and what the sessions were asked to do.
struct Script {
  // A session shows `before` until the credentials are posted and `after` from then on.
  Snapshot before = kLoginPage;
  Snapshot after = kScreen;
  // Whether the page counts as finished loading, before the post and after it. Setting either to
  // false holds a proof open, so a test can act on it while it runs.
  bool loads = true;
  bool loadsAfterPost = true;
  // Counts over the sessions of one script; when both are equal, no session was left open.
  int made = 0;
  int disposed = 0;
  std::vector<std::string> posted;
};

// Answers at once from the script. It keeps a reference, so a flag changed in mid-test shows at
// the next call, and the script must outlive the sessions.
class ScriptedSession final : public AuthenticatedServerLoginSession {
 public:
  ScriptedSession(Script& script, AuthenticatedServerTarget target) : script_(script), target_(std::move(target)) {
    ++script_.made;
  }
  std::optional<Error> begin(double) override {
    return disposed_ ? std::optional(Error::proofAlreadyInvalidated) : std::nullopt;
  }
  std::optional<Error> validate() const override {
    return disposed_ ? std::optional(Error::proofAlreadyInvalidated) : std::nullopt;
  }
  // Calls back before it returns, so a snapshot takes no virtual time.
  void captureDOMSnapshot(std::function<void(std::expected<Snapshot, Error>)> done) override {
    done(posted_ ? script_.after : script_.before);
  }
  // Asks for the lease first, then for permission, and only then records the name. A refusal at
  // either step leaves `posted_` false and the script's list untouched. The lease is obtained but
  // not consumed here.
  std::expected<bool, Error> submitLogin(std::string_view username, std::string_view, const Url&, double,
                                         const LeaseProvider& lease,
                                         const std::function<std::optional<Error>()>& willSubmit) override {
    const auto held = lease();
    if (!held) return std::unexpected(Error::credentialSubmissionValidationFailed);
    if (auto refused = willSubmit()) return std::unexpected(*refused);
    script_.posted.emplace_back(username);
    posted_ = true;
    return true;
  }
  // Counts the first call alone, so disposing twice still adds one to `disposed`.
  void dispose() override {
    if (!disposed_) ++script_.disposed;
    disposed_ = true;
  }
  bool isProofNavigationFinished() const override { return posted_ ? script_.loadsAfterPost : script_.loads; }

 private:
  Script& script_;
  AuthenticatedServerTarget target_;
  bool posted_ = false;
  bool disposed_ = false;
};

// The instance identifier follows from the pid, so equal arguments give equal identities and tests
// can rebuild a target instead of keeping it. The result is dereferenced unchecked: arguments must
// be valid.
AuthenticatedServerTarget registryTarget(std::uint32_t pid = 42, std::uint64_t revision = 0,
                                         std::string root = "/w/p") {
  return *AuthenticatedServerTarget::make(root, "Server", "local", pid, "instance-" + std::to_string(pid), revision,
                                          *Url::parse("http://127.0.0.1:8080/pc/Home.do"));
}

// Takes its arguments by value because the coroutine can outlive the caller's locals; the registry
// is a reference and must live longer. `out` stays empty until the proof ends, which is how tests
// tell a pending call from a failed one.
Async<void> callProve(AuthenticatedServerBrowserRegistry& registry, TaskHandle task, AuthenticatedServerTarget t,
                      std::string username, double timeout, std::shared_ptr<std::optional<Result>> out) {
  const auto now = std::chrono::system_clock::now();
  // The identity is copied here, before `t` is moved into `prove` below. The window is on the
  // system clock, from one second ago to 60 seconds ahead, so advancing the actor's virtual clock
  // does not move it.
  auto lease = [identity = t.identity(),
                now]() -> std::expected<std::shared_ptr<AuthenticatedServerCredentialSubmissionLease>,
                                        AuthenticatedServerCredentialSubmissionError> {
    return std::make_shared<AuthenticatedServerCredentialSubmissionLease>(identity, now - 1s, now + 60s);
  };
  auto proved = registry.prove(task, std::move(t), std::move(username), "p+ss", lease, timeout);
  *out = co_await proved;
}

class Registry : public ::testing::Test {
 protected:
  // The task is kept for cancelling. The outer optional says whether the call has ended, the inner
  // result how.
  struct Call {
    TaskHandle task;
    std::shared_ptr<std::optional<Result>> result;
  };
  // Runs what is ready without moving the clock. An immediate refusal is therefore in the result
  // on return, while a proof that has to wait needs `actor.advance`.
  Call prove(const AuthenticatedServerTarget& t, std::string username = "su", double timeout = 30) {
    auto out = std::make_shared<std::optional<Result>>();
    auto task = startTask(actor, [this, t, username, timeout, out](TaskHandle self) {
      return callProve(registry, std::move(self), t, username, timeout, out);
    });
    actor.runUntilIdle();
    return {task, out};
  }
  void SetUp() override {
    Logger::setSink([this](const std::string& line) {
      std::lock_guard lock(logMutex);
      logs.push_back(line);
    });
  }
  // The order matters: proofs are suspended first, then get time to unwind while the script and
  // registry still exist. The sink goes last because it captures this fixture.
  void TearDown() override {
    registry.suspend();
    actor.advance(1s);
    actor.runUntilIdle();
    Logger::setSink(nullptr);
  }

  // The actor, script and bound are declared before the registry because its initializer uses
  // them, and they are then destroyed after it.
  ManualMainActor actor;
  Script script;
  std::size_t bound = 4096;
  AuthenticatedServerBrowserRegistry registry{
      actor, [this](const AuthenticatedServerTarget& t) { return std::make_shared<ScriptedSession>(script, t); },
      bound};
  std::mutex logMutex;
  std::vector<std::string> logs;
};

// With no error inside, this also serves as the fallback in `value_or`, so a call that is still
// pending fails the check instead of dereferencing an empty optional.
Result failure(std::optional<Error> error) { return std::unexpected(AuthenticatedServerProofFailure{error}); }

TEST_F(Registry, CallersJoinOneProofThatPostsTheTrimmedNameOnce) {
  auto first = prove(registryTarget(), "  su \n");
  // Starts before the clock has moved, so it meets the first proof still running and joins it;
  // hence one session and one post for two results.
  auto second = prove(registryTarget(), "  su \n");
  actor.advance(1s);
  ASSERT_TRUE(first.result->has_value());
  ASSERT_TRUE(second.result->has_value());
  EXPECT_TRUE(**first.result);
  EXPECT_TRUE(**second.result);
  EXPECT_EQ(script.made, 1);
  EXPECT_EQ(script.disposed, 1);
  EXPECT_EQ(script.posted, std::vector<std::string>{"su"});
  // The identity stays recorded as completed although its session is closed, and that record
  // answers the later call.
  EXPECT_TRUE(registry.completedTargets().contains(registryTarget().identity()));
  EXPECT_FALSE(registry.hasSession(registryTarget().identity()));
  EXPECT_FALSE(registry.isProving(registryTarget().identity()));

  // Proven: at once, without a session, even after everything was reconciled away.
  registry.reconcile({});
  auto again = prove(registryTarget());
  ASSERT_TRUE(again.result->has_value());
  EXPECT_TRUE(**again.result);
  EXPECT_EQ(script.made, 1);

  // A name of blanks is refused before anything else.
  auto blank = prove(registryTarget(7), " \n\t");
  // Pid 7 was never proven, so the refusal cannot come from an earlier result, and the unchanged
  // session count shows that none was opened for it.
  EXPECT_EQ(*blank.result, failure(Error::invalidCredentials));
  EXPECT_EQ(std::string(description(Error::invalidCredentials)), "The Zedorizid login name is empty.");
  EXPECT_EQ(script.made, 1);
}

TEST_F(Registry, ARejectedLoginShowsAtTheDeadlineAndIsNeverPostedAgain) {
  // The login page comes back after the post, once fully loaded and once never finishing. Both
  // must be reported as a rejection, not as a load timeout.
  for (const bool loadsAfterPost : {true, false}) {
    SCOPED_TRACE(loadsAfterPost);
    // Resets the counts, so the checks below hold for one pass. The registry itself is kept, which
    // is why the passes use different pids.
    script = Script{};
    script.after = kLoginPage;
    script.loadsAfterPost = loadsAfterPost;
    const auto t = registryTarget(loadsAfterPost ? 50 : 51);
    auto call = prove(t, "su", 1);  // held to 5 seconds
    // At 4.9 seconds the call is still pending; at 5.3 it has passed the five-second minimum that
    // replaced the requested one second.
    actor.advance(4900ms);
    EXPECT_FALSE(call.result->has_value());
    actor.advance(400ms);
    ASSERT_TRUE(call.result->has_value());
    EXPECT_EQ(*call.result, failure(Error::loginRejected));
    EXPECT_EQ(script.posted.size(), 1u);
    // Already posted: refused before the recent failure is looked at, and after it expired.
    EXPECT_EQ(*prove(t).result, failure(Error::loginAlreadyAttempted));
    // Brings the clock to about 14.3 seconds, past the back-off that would end near 13.
    actor.advance(9s);
    EXPECT_EQ(*prove(t).result, failure(Error::loginAlreadyAttempted));
    EXPECT_EQ(script.made, 1);
    EXPECT_EQ(script.posted.size(), 1u);
  }
  std::lock_guard lock(logMutex);
  ASSERT_FALSE(logs.empty());
  // The newest line is still the rejection although two refused calls followed it, so those
  // refusals must log nothing after it.
  EXPECT_NE(logs.back().find("AuthenticatedServerBrowser error: Automatic browser login failed: loginRejected"),
            std::string::npos)
      << logs.back();
}

TEST_F(Registry, APageThatNeverLoadsTimesOutAndBacksOffForEightSeconds) {
  script.loads = false;
  auto call = prove(registryTarget(), "su", 300);  // held to 120 seconds
  actor.advance(119s);
  EXPECT_FALSE(call.result->has_value());
  actor.advance(2s);
  ASSERT_TRUE(call.result->has_value());
  EXPECT_EQ(*call.result, failure(Error::screenLoadTimedOut));
  // The login page never finished loading, so nothing was posted, and that is why a later retry is
  // permitted here.
  EXPECT_TRUE(script.posted.empty());

  actor.advance(6s);  // the failure came at 120 s: blocked until 128 s
  // At 127 seconds the earlier error is returned again without opening a session; at 129 the next
  // call opens the second one.
  EXPECT_EQ(*prove(registryTarget()).result, failure(Error::screenLoadTimedOut));
  EXPECT_EQ(script.made, 1);
  actor.advance(2s);
  script.loads = true;
  auto retried = prove(registryTarget());
  actor.advance(1s);
  EXPECT_EQ(script.made, 2);
  ASSERT_TRUE(retried.result->has_value());
  EXPECT_TRUE(**retried.result);
}

TEST_F(Registry, InvalidationAndReconciliationEndRunningProofsWithoutARecord) {
  script.loads = false;
  auto running = prove(registryTarget());
  EXPECT_TRUE(registry.hasSession(registryTarget().identity()));
  // The expected 1 is also the revision that the targets built afterwards carry; those with
  // revision 0 are refused.
  EXPECT_EQ(registry.invalidate("/w/p", "Server"), 1u);
  actor.advance(1s);
  ASSERT_TRUE(running.result->has_value());
  EXPECT_TRUE(running.result->value().error().isCancellation());
  EXPECT_EQ(script.disposed, 1);
  // Built before the invalidation: refused; after it: proceeds at once, no back-off.
  EXPECT_EQ(*prove(registryTarget()).result, failure(Error::proofAlreadyInvalidated));
  script.loads = true;
  auto renewed = prove(registryTarget(42, 1));
  actor.advance(1s);
  ASSERT_TRUE(renewed.result->has_value());
  EXPECT_TRUE(**renewed.result);

  // Reconciling a server away cancels its proof and closes its session.
  script.loads = false;
  // Revision 1 is needed for this pid too, since the invalidation named the root and application,
  // not a process.
  auto other = prove(registryTarget(43, 1));
  registry.reconcile({registryTarget(42, 1).identity()});
  actor.advance(1s);
  ASSERT_TRUE(other.result->has_value());
  EXPECT_TRUE(other.result->value().error().isCancellation());
  EXPECT_FALSE(registry.hasSession(registryTarget(43, 1).identity()));
  EXPECT_EQ(script.disposed, script.made);
}

TEST_F(Registry, CancellingOneWaiterCancelsTheProofForBoth) {
  script.loads = false;
  auto first = prove(registryTarget());
  auto second = prove(registryTarget());
  // Cancels the caller that joined, not the one that started the proof, to show that either ends
  // it.
  second.task->cancel();
  actor.advance(1s);
  ASSERT_TRUE(first.result->has_value());
  ASSERT_TRUE(second.result->has_value());
  EXPECT_TRUE(first.result->value().error().isCancellation());
  EXPECT_TRUE(second.result->value().error().isCancellation());
  EXPECT_EQ(script.made, 1);
  EXPECT_FALSE(registry.isProving(registryTarget().identity()));
  // A cancelled proof leaves no back-off.
  script.loads = true;
  auto later = prove(registryTarget());
  actor.advance(1s);
  EXPECT_TRUE(later.result->value_or(failure(std::nullopt)));
}

TEST(RegistryBound, AtTheBoundOnlyIdentitiesTheLatestReconciliationLeftOutMakeRoom) {
  ManualMainActor actor;
  Script script;
  // A bound of two lets the third identity meet the limit, so this test builds its own registry
  // instead of using the fixture.
  AuthenticatedServerBrowserRegistry registry(
      actor, [&](const AuthenticatedServerTarget& t) { return std::make_shared<ScriptedSession>(script, t); }, 2);
  std::vector<std::shared_ptr<std::optional<Result>>> results;
  // Returns the outcome after one virtual second, or an empty optional if the proof is still
  // running.
  const auto prove = [&](std::uint32_t pid) {
    auto out = std::make_shared<std::optional<Result>>();
    (void)startTask(actor, [&registry, pid, out](TaskHandle self) {
      return callProve(registry, std::move(self), registryTarget(pid), "su", 30, out);
    });
    actor.runUntilIdle();
    actor.advance(1s);
    return *out;
  };
  EXPECT_TRUE(prove(1).value_or(failure(std::nullopt)));
  EXPECT_TRUE(prove(2).value_or(failure(std::nullopt)));
  // No reconciliation has happened yet, so neither admitted identity counts as left out and the
  // third finds no room.
  EXPECT_EQ(prove(3), failure(Error::observationCapacityExceeded));
  EXPECT_TRUE(prove(1).value_or(failure(std::nullopt)));  // admitted: still served
  // Both still valid: none makes room, so none could be proven (and posted to) twice.
  registry.reconcile({registryTarget(1).identity(), registryTarget(2).identity()});
  EXPECT_EQ(prove(3), failure(Error::observationCapacityExceeded));
  registry.reconcile({registryTarget(2).identity()});
  // Pid 1 was missing from the latest reconciliation, so it gives up its place; pid 2 was listed
  // and keeps its completed record.
  EXPECT_TRUE(prove(3).value_or(failure(std::nullopt)));
  EXPECT_FALSE(registry.admittedTargets().contains(registryTarget(1).identity()));
  EXPECT_TRUE(registry.completedTargets().contains(registryTarget(2).identity()));
  // One session for each of the three pids: the refusals at the bound and the repeated call for
  // pid 1 opened none.
  EXPECT_EQ(script.made, 3);
  actor.runUntilIdle();
}

}  // namespace
}  // namespace velmora::mac
