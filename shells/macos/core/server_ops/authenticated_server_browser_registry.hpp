#pragma once
// Decides when the configured login of a running server is proven in a hidden browser session:
// one proof per server identity at a time (later callers join it), credentials posted to an
// identity at most once whatever the outcome, a short back-off after a failure, and teardown when
// a server goes away or its credentials change. Main actor only; all state ends with the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "server_ops/authenticated_server_navigation.hpp"
#include "server_ops/authenticated_server_target.hpp"
#include "support/actor_task.hpp"
#include "support/main_actor.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

// The user-facing text of a proof's error.
std::string_view description(AuthenticatedServerBrowserError error);
// The case's name, as logs show it.
std::string_view caseName(AuthenticatedServerBrowserError error);

// A failed proof: one of the browser errors, or none when the proof was cancelled.
struct AuthenticatedServerProofFailure {
  std::optional<AuthenticatedServerBrowserError> error;
  bool isCancellation() const { return !error; }
  bool operator==(const AuthenticatedServerProofFailure&) const = default;
};
using AuthenticatedServerProofResult = std::expected<void, AuthenticatedServerProofFailure>;

struct AuthenticatedServerApplicationScope {
  std::string projectRoot;
  std::string applicationName;
  auto operator<=>(const AuthenticatedServerApplicationScope&) const = default;
};

struct AuthenticatedServerTargetIdentityHash {
  std::size_t operator()(const AuthenticatedServerTargetIdentity& identity) const;
};

class AuthenticatedServerBrowserRegistry {
 public:
  using Session = AuthenticatedServerLoginSession;
  using SessionFactory = std::function<std::shared_ptr<Session>(const AuthenticatedServerTarget&)>;
  using LeaseProvider = Session::LeaseProvider;
  using LeaseResult = std::expected<std::shared_ptr<AuthenticatedServerCredentialSubmissionLease>,
                                    AuthenticatedServerCredentialSubmissionError>;
  // A lease that takes waiting to make (a fresh process scan), asked for once the login form
  // shows and before the session may post; the task is the proof's own.
  using AsyncLeaseProvider = std::function<Async<LeaseResult>(TaskHandle)>;
  using IdentitySet = std::unordered_set<AuthenticatedServerTargetIdentity, AuthenticatedServerTargetIdentityHash>;

  static constexpr std::size_t sharedMaximumIdentities = 4096;
  static constexpr std::chrono::seconds retryDelay{8};
  static constexpr std::chrono::milliseconds pollInterval{250};
  static constexpr double minimumTimeout = 5;
  static constexpr double maximumTimeout = 120;

  // The hidden browser session, its plugin loaded from `pluginDirectory`.
  static SessionFactory browserSessionFactory(std::string pluginDirectory);
  // The process-wide registry, made on the first call (later calls' arguments are ignored).
  static AuthenticatedServerBrowserRegistry& shared(MainActor& actor, const std::string& pluginDirectory);

  AuthenticatedServerBrowserRegistry(MainActor& actor, SessionFactory makeSession,
                                     std::size_t maximumIdentities = sharedMaximumIdentities);
  ~AuthenticatedServerBrowserRegistry();
  AuthenticatedServerBrowserRegistry(const AuthenticatedServerBrowserRegistry&) = delete;
  AuthenticatedServerBrowserRegistry& operator=(const AuthenticatedServerBrowserRegistry&) = delete;

  // Succeeds once the target identity's login is proven, now or earlier. `caller` is the awaiting
  // task: its cancellation cancels the shared proof. The lease provider is asked at most once,
  // just before the credentials would be posted.
  Async<AuthenticatedServerProofResult> prove(TaskHandle caller, AuthenticatedServerTarget target, std::string username,
                                              std::string password, LeaseProvider lease, double timeout);
  Async<AuthenticatedServerProofResult> prove(TaskHandle caller, AuthenticatedServerTarget target, std::string username,
                                              std::string password, AsyncLeaseProvider lease, double timeout);
  // Stops every running proof and closes every session; the history stays.
  void suspend();
  // Drops the proofs, sessions and recent failures of identities not in `validTargets`.
  void reconcile(const IdentitySet& validTargets);
  // The project application's new credential revision; drops its proofs, sessions and failures.
  std::uint64_t invalidate(const std::string& projectRoot, const std::string& applicationName);

  std::size_t maximumIdentities() const { return maximumIdentities_; }
  const IdentitySet& admittedTargets() const { return admittedTargets_; }
  const IdentitySet& completedTargets() const { return completedTargets_; }
  const IdentitySet& submittedCredentialTargets() const { return submittedCredentialTargets_; }
  const std::map<AuthenticatedServerApplicationScope, std::uint64_t>& scopeRevisions() const { return scopeRevisions_; }
  std::uint64_t currentRevision(const std::string& projectRoot, const std::string& applicationName) const;
  bool hasSession(const AuthenticatedServerTargetIdentity& identity) const { return sessions_.contains(identity); }
  bool isProving(const AuthenticatedServerTargetIdentity& identity) const { return proofTasks_.contains(identity); }

 private:
  struct ProofTask {
    std::string id;
    TaskHandle task;
    std::shared_ptr<std::optional<AuthenticatedServerProofResult>> result;
  };
  struct RecentProofFailure {
    AuthenticatedServerBrowserError error;
    std::chrono::nanoseconds retryAfter;  // on the actor's steady clock
  };
  using Alive = std::weak_ptr<int>;
  struct Leases {
    LeaseProvider immediate;
    AsyncLeaseProvider awaited;
  };
  Async<AuthenticatedServerProofResult> proveWith(TaskHandle caller, AuthenticatedServerTarget target,
                                                  std::string username, std::string password, Leases lease,
                                                  double timeout);

  static Async<void> proofBody(Alive alive, AuthenticatedServerBrowserRegistry* self, TaskHandle task,
                               AuthenticatedServerTarget target, std::string username, std::string password,
                               Leases lease, double timeout,
                               std::shared_ptr<std::optional<AuthenticatedServerProofResult>> out);
  static Async<AuthenticatedServerProofResult> wait(TaskHandle caller, ProofTask proof);
  Async<AuthenticatedServerProofResult> runProof(Alive alive, TaskHandle task, AuthenticatedServerTarget target,
                                                 std::string username, std::string password, Leases lease,
                                                 double timeout);
  Async<AuthenticatedServerProofResult> attempt(Alive alive, TaskHandle task, AuthenticatedServerTarget target,
                                                std::shared_ptr<Session> session, std::string username,
                                                std::string password, Leases lease, double timeout);
  static Async<std::optional<AuthenticatedServerDOMSnapshot>> capture(MainActor& actor,
                                                                      std::shared_ptr<Session> session);
  std::optional<AuthenticatedServerProofFailure> validateProofAttempt(const TaskHandle& task,
                                                                      const AuthenticatedServerTarget& target,
                                                                      const std::shared_ptr<Session>& session) const;
  bool admit(const AuthenticatedServerTargetIdentity& identity);
  void drop(const std::function<bool(const AuthenticatedServerTargetIdentity&)>& matches);

  MainActor& actor_;
  SessionFactory makeSession_;
  std::size_t maximumIdentities_;
  std::unordered_map<AuthenticatedServerTargetIdentity, std::shared_ptr<Session>, AuthenticatedServerTargetIdentityHash>
      sessions_;
  std::unordered_map<AuthenticatedServerTargetIdentity, ProofTask, AuthenticatedServerTargetIdentityHash> proofTasks_;
  std::unordered_map<AuthenticatedServerTargetIdentity, RecentProofFailure, AuthenticatedServerTargetIdentityHash>
      recentFailures_;
  IdentitySet admittedTargets_;
  IdentitySet completedTargets_;
  IdentitySet submittedCredentialTargets_;
  std::map<AuthenticatedServerApplicationScope, std::uint64_t> scopeRevisions_;
  // Admission order, and what the latest reconciliation called valid: at the bound the oldest
  // identity it left out makes room (a gone server process never comes back under its identity).
  std::deque<AuthenticatedServerTargetIdentity> admissionOrder_;
  std::optional<IdentitySet> lastValidTargets_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velmora::mac
