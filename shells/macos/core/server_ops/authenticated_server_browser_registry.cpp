#include "server_ops/authenticated_server_browser_registry.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stop_token>
#include <utility>

#include "platform/logger.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

using Error = AuthenticatedServerBrowserError;
using Failure = AuthenticatedServerProofFailure;
using Result = AuthenticatedServerProofResult;

const Logger& browserLog() {
  static const Logger logger("AuthenticatedServerBrowser");
  return logger;
}

Result failed(std::optional<Error> error) { return std::unexpected(Failure{error}); }
Result cancelled() { return std::unexpected(Failure{std::nullopt}); }

std::string trimmed(std::string_view text) {
  const auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string lowercased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::chrono::nanoseconds seconds(double value) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

}  // namespace

std::string_view description(AuthenticatedServerBrowserError error) {
  switch (error) {
    case Error::invalidCredentials:
      return "The Zedorizid login name is empty.";
    case Error::loginAlreadyAttempted:
      return "Automatic browser login was already attempted for this server identity.";
    case Error::observationCapacityExceeded:
      return "Automatic browser login reached its in-memory identity bound.";
    case Error::proofAlreadyInvalidated:
      return "The server browser check was invalidated.";
    case Error::navigationFailed:
      return "The local Zedorizid page could not be loaded.";
    case Error::credentialSubmissionValidationFailed:
      return "The local server could not be revalidated before login.";
    case Error::credentialSubmissionTargetChanged:
      return "The local server process or listener changed before login.";
    case Error::loginSubmissionFailed:
      return "The Zedorizid login form could not be submitted securely.";
    case Error::loginRejected:
      return "Zedorizid did not accept the configured login.";
    case Error::screenLoadTimedOut:
      return "Zedorizid did not finish loading an authenticated Screen in time.";
  }
  return {};
}

std::string_view caseName(AuthenticatedServerBrowserError error) {
  switch (error) {
    case Error::invalidCredentials:
      return "invalidCredentials";
    case Error::loginAlreadyAttempted:
      return "loginAlreadyAttempted";
    case Error::observationCapacityExceeded:
      return "observationCapacityExceeded";
    case Error::proofAlreadyInvalidated:
      return "proofAlreadyInvalidated";
    case Error::navigationFailed:
      return "navigationFailed";
    case Error::credentialSubmissionValidationFailed:
      return "credentialSubmissionValidationFailed";
    case Error::credentialSubmissionTargetChanged:
      return "credentialSubmissionTargetChanged";
    case Error::loginSubmissionFailed:
      return "loginSubmissionFailed";
    case Error::loginRejected:
      return "loginRejected";
    case Error::screenLoadTimedOut:
      return "screenLoadTimedOut";
  }
  return {};
}

std::size_t AuthenticatedServerTargetIdentityHash::operator()(const AuthenticatedServerTargetIdentity& identity) const {
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  const std::hash<std::string> text;
  mix(text(identity.projectRoot));
  mix(text(identity.applicationName));
  mix(text(identity.environment));
  mix(std::hash<std::uint32_t>()(identity.pid));
  mix(text(identity.processInstanceID));
  mix(std::hash<std::uint64_t>()(identity.credentialRevision));
  mix(text(identity.serverURL));
  return seed;
}

AuthenticatedServerBrowserRegistry::SessionFactory AuthenticatedServerBrowserRegistry::browserSessionFactory(
    std::string pluginDirectory) {
  return [pluginDirectory = std::move(pluginDirectory)](const AuthenticatedServerTarget& target) {
    return std::shared_ptr<Session>(AuthenticatedServerBrowserSession::make(target, pluginDirectory));
  };
}

AuthenticatedServerBrowserRegistry& AuthenticatedServerBrowserRegistry::shared(MainActor& actor,
                                                                               const std::string& pluginDirectory) {
  static AuthenticatedServerBrowserRegistry registry(actor, browserSessionFactory(pluginDirectory));
  return registry;
}

AuthenticatedServerBrowserRegistry::AuthenticatedServerBrowserRegistry(MainActor& actor, SessionFactory makeSession,
                                                                       std::size_t maximumIdentities)
    : actor_(actor), makeSession_(std::move(makeSession)), maximumIdentities_(maximumIdentities) {}

AuthenticatedServerBrowserRegistry::~AuthenticatedServerBrowserRegistry() {
  alive_.reset();
  suspend();
}

std::uint64_t AuthenticatedServerBrowserRegistry::currentRevision(const std::string& projectRoot,
                                                                  const std::string& applicationName) const {
  const auto found = scopeRevisions_.find({projectRoot, applicationName});
  return found == scopeRevisions_.end() ? 0 : found->second;
}

bool AuthenticatedServerBrowserRegistry::admit(const AuthenticatedServerTargetIdentity& identity) {
  if (admittedTargets_.contains(identity)) return true;
  if (admittedTargets_.size() >= maximumIdentities_ && lastValidTargets_) {
    const auto gone = std::find_if(admissionOrder_.begin(), admissionOrder_.end(), [&](const auto& old) {
      return !lastValidTargets_->contains(old) && !proofTasks_.contains(old) && !sessions_.contains(old);
    });
    if (gone != admissionOrder_.end()) {
      admittedTargets_.erase(*gone);
      completedTargets_.erase(*gone);
      submittedCredentialTargets_.erase(*gone);
      recentFailures_.erase(*gone);
      admissionOrder_.erase(gone);
    }
  }
  if (admittedTargets_.size() >= maximumIdentities_) return false;
  admittedTargets_.insert(identity);
  admissionOrder_.push_back(identity);
  return true;
}

Async<Result> AuthenticatedServerBrowserRegistry::prove(TaskHandle caller, AuthenticatedServerTarget target,
                                                        std::string username, std::string password, LeaseProvider lease,
                                                        double timeout) {
  return proveWith(std::move(caller), std::move(target), std::move(username), std::move(password),
                   Leases{std::move(lease), {}}, timeout);
}

Async<Result> AuthenticatedServerBrowserRegistry::prove(TaskHandle caller, AuthenticatedServerTarget target,
                                                        std::string username, std::string password,
                                                        AsyncLeaseProvider lease, double timeout) {
  return proveWith(std::move(caller), std::move(target), std::move(username), std::move(password),
                   Leases{{}, std::move(lease)}, timeout);
}

Async<Result> AuthenticatedServerBrowserRegistry::proveWith(TaskHandle caller, AuthenticatedServerTarget target,
                                                            std::string username, std::string password, Leases lease,
                                                            double timeout) {
  const auto identity = target.identity();
  if (caller && caller->isCancelled()) co_return cancelled();
  if (identity.credentialRevision != currentRevision(identity.projectRoot, identity.applicationName))
    co_return failed(Error::proofAlreadyInvalidated);
  if (completedTargets_.contains(identity)) co_return Result{};
  if (const auto running = proofTasks_.find(identity); running != proofTasks_.end()) {
    auto joined = wait(caller, running->second);
    co_return co_await joined;
  }
  if (submittedCredentialTargets_.contains(identity)) co_return failed(Error::loginAlreadyAttempted);
  auto name = trimmed(username);
  if (name.empty()) co_return failed(Error::invalidCredentials);
  if (const auto recent = recentFailures_.find(identity);
      recent != recentFailures_.end() && recent->second.retryAfter > actor_.uptime())
    co_return failed(recent->second.error);
  if (!admit(identity)) co_return failed(Error::observationCapacityExceeded);
  const double clamped = std::clamp(timeout, minimumTimeout, maximumTimeout);

  ProofTask proof{makeUUID(), nullptr, std::make_shared<std::optional<Result>>()};
  proof.task = startTask(actor_, [alive = Alive(alive_), self = this, target, name, password = std::move(password),
                                  lease = std::move(lease), clamped, out = proof.result](TaskHandle task) {
    return proofBody(alive, self, std::move(task), target, name, password, lease, clamped, out);
  });
  proofTasks_[identity] = proof;
  const Alive alive(alive_);
  auto waited = wait(caller, proof);
  auto result = co_await waited;
  if (alive.expired()) co_return result;

  const auto current = proofTasks_.find(identity);
  const bool ours = current != proofTasks_.end() && current->second.id == proof.id;
  if (result) {
    if (ours) recentFailures_.erase(identity);
  } else if (result.error().error && ours && *result.error().error != Error::proofAlreadyInvalidated) {
    const auto error = *result.error().error;
    recentFailures_[identity] = RecentProofFailure{error, actor_.uptime() + retryDelay};
    browserLog().error("Automatic browser login failed: " + std::string(caseName(error)));
  }
  if (ours) proofTasks_.erase(current);
  co_return result;
}

Async<void> AuthenticatedServerBrowserRegistry::proofBody(Alive alive, AuthenticatedServerBrowserRegistry* self,
                                                          TaskHandle task, AuthenticatedServerTarget target,
                                                          std::string username, std::string password, Leases lease,
                                                          double timeout, std::shared_ptr<std::optional<Result>> out) {
  if (alive.expired() || task->isCancelled()) {
    *out = cancelled();
    co_return;
  }
  auto run = self->runProof(alive, task, std::move(target), std::move(username), std::move(password), std::move(lease),
                            timeout);
  auto result = co_await run;
  if (result) browserLog().notice("Automatic browser login completed; transient page released");
  *out = std::move(result);
}

Async<Result> AuthenticatedServerBrowserRegistry::wait(TaskHandle caller, ProofTask proof) {
  // A waiter's cancellation cancels the proof itself, for every waiter.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (caller) onCancel.emplace(caller->stopToken(), std::function<void()>([task = proof.task] { task->cancel(); }));
  if (caller && caller->isCancelled()) co_return cancelled();
  TaskEndAwaiter ended(proof.task);
  co_await ended;
  if (caller && caller->isCancelled()) co_return cancelled();
  co_return proof.result->value_or(cancelled());
}

Async<Result> AuthenticatedServerBrowserRegistry::runProof(Alive alive, TaskHandle task,
                                                           AuthenticatedServerTarget target, std::string username,
                                                           std::string password, Leases lease, double timeout) {
  const auto identity = target.identity();
  const std::shared_ptr<Session> session = makeSession_(target);
  sessions_[identity] = session;
  auto attempted =
      attempt(alive, task, target, session, std::move(username), std::move(password), std::move(lease), timeout);
  auto result = co_await attempted;
  if (!alive.expired())
    if (const auto found = sessions_.find(identity); found != sessions_.end() && found->second == session)
      sessions_.erase(found);
  session->dispose();
  co_return result;
}

std::optional<Failure> AuthenticatedServerBrowserRegistry::validateProofAttempt(
    const TaskHandle& task, const AuthenticatedServerTarget& target, const std::shared_ptr<Session>& session) const {
  if (task->isCancelled()) return Failure{std::nullopt};
  const auto& identity = target.identity();
  const auto found = sessions_.find(identity);
  if (found == sessions_.end() || found->second != session ||
      identity.credentialRevision != currentRevision(identity.projectRoot, identity.applicationName))
    return Failure{Error::proofAlreadyInvalidated};
  if (const auto invalid = session->validate()) return Failure{*invalid};
  return std::nullopt;
}

Async<std::optional<AuthenticatedServerDOMSnapshot>> AuthenticatedServerBrowserRegistry::capture(
    MainActor& actor, std::shared_ptr<Session> session) {
  using Answer = std::optional<AuthenticatedServerDOMSnapshot>;
  // A session torn down mid-read may never answer: a read that takes too long counts as none.
  CallbackAwaiter<Answer> read(actor, [&actor, session](std::function<void(Answer)> answer) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto give = [once, answer = std::move(answer)](Answer snapshot) {
      if (!once->exchange(true)) answer(std::move(snapshot));
    };
    const auto timer = actor.postAfter(std::chrono::seconds(2), [give] { give(std::nullopt); });
    session->captureDOMSnapshot([give, timer](std::expected<AuthenticatedServerDOMSnapshot, Error> snapshot) {
      timer.cancel();
      give(snapshot ? Answer(*snapshot) : std::nullopt);
    });
  });
  co_return co_await read;
}

Async<Result> AuthenticatedServerBrowserRegistry::attempt(Alive alive, TaskHandle task,
                                                          AuthenticatedServerTarget target,
                                                          std::shared_ptr<Session> session, std::string username,
                                                          std::string password, Leases lease, double timeout) {
  const auto identity = target.identity();
  const auto check = [&]() -> std::optional<Failure> {
    if (alive.expired()) return Failure{std::nullopt};
    return validateProofAttempt(task, target, session);
  };
  if (const auto refused = session->begin(timeout)) co_return failed(*refused);
  if (const auto invalid = check()) co_return std::unexpected(*invalid);
  const auto deadline = actor_.uptime() + seconds(timeout);
  bool loginPageSeen = false;
  while (actor_.uptime() < deadline) {
    if (const auto invalid = check()) co_return std::unexpected(*invalid);
    if (session->isProofNavigationFinished()) {
      auto read = capture(actor_, session);
      const auto snapshot = co_await read;
      if (const auto invalid = check()) co_return std::unexpected(*invalid);
      if (snapshot) {
        if (snapshot->provesLoadedNonLoginScreen()) {
          if (const auto invalid = check()) co_return std::unexpected(*invalid);
          completedTargets_.insert(identity);
          co_return Result{};
        }
        const bool loginPage = snapshot->loginDOMVisible && lowercased(snapshot->readyState) == "complete";
        if (loginPage) loginPageSeen = true;
        if (loginPage && !submittedCredentialTargets_.contains(identity)) {
          // A lease that must be waited for is made now; the session takes it when it would post.
          std::optional<LeaseResult> awaited;
          if (lease.awaited) {
            auto made = lease.awaited(task);
            awaited = co_await made;
            if (const auto invalid = check()) co_return std::unexpected(*invalid);
          }
          // Cancellation cannot travel through the session's error type: keep it here.
          std::optional<Failure> stopped;
          const LeaseProvider checkedLease = [&]() -> LeaseResult {
            LeaseResult held = std::unexpected(AuthenticatedServerCredentialSubmissionError::unsafeSnapshot);
            if (awaited) {
              held = std::exchange(*awaited,
                                   std::unexpected(AuthenticatedServerCredentialSubmissionError::leaseAlreadyConsumed));
            } else if (lease.immediate) {
              held = lease.immediate();
            }
            if (!held) return held;
            if ((stopped = check()))
              return std::unexpected(AuthenticatedServerCredentialSubmissionError::leaseTargetChanged);
            return held;
          };
          const auto willSubmit = [&]() -> std::optional<Error> {
            if ((stopped = check())) return stopped->error.value_or(Error::proofAlreadyInvalidated);
            submittedCredentialTargets_.insert(identity);
            return std::nullopt;
          };
          const double left = std::chrono::duration<double>(deadline - actor_.uptime()).count();
          const auto sent = session->submitLogin(username, password, target.url(), std::max(left, minimumTimeout),
                                                 checkedLease, willSubmit);
          if (stopped) co_return std::unexpected(*stopped);
          if (!sent) co_return failed(sent.error());
          if (!*sent) co_return failed(Error::loginSubmissionFailed);
        }
      }
    }
    auto slept = sleepFor(task, pollInterval);
    if (!co_await slept) co_return cancelled();
    if (const auto invalid = check()) co_return std::unexpected(*invalid);
  }
  if (loginPageSeen && submittedCredentialTargets_.contains(identity)) co_return failed(Error::loginRejected);
  co_return failed(Error::screenLoadTimedOut);
}

void AuthenticatedServerBrowserRegistry::drop(
    const std::function<bool(const AuthenticatedServerTargetIdentity&)>& matches) {
  for (auto it = proofTasks_.begin(); it != proofTasks_.end();) {
    if (!matches(it->first)) {
      ++it;
      continue;
    }
    const auto task = it->second.task;
    it = proofTasks_.erase(it);
    task->cancel();
  }
  std::vector<std::shared_ptr<Session>> removed;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!matches(it->first)) {
      ++it;
      continue;
    }
    removed.push_back(it->second);
    it = sessions_.erase(it);
  }
  for (const auto& session : removed) session->dispose();
}

void AuthenticatedServerBrowserRegistry::suspend() {
  drop([](const auto&) { return true; });
  recentFailures_.clear();
}

void AuthenticatedServerBrowserRegistry::reconcile(const IdentitySet& validTargets) {
  drop([&](const auto& identity) { return !validTargets.contains(identity); });
  std::erase_if(recentFailures_, [&](const auto& entry) { return !validTargets.contains(entry.first); });
  lastValidTargets_ = validTargets;
}

std::uint64_t AuthenticatedServerBrowserRegistry::invalidate(const std::string& projectRoot,
                                                             const std::string& applicationName) {
  const auto revision = currentRevision(projectRoot, applicationName) + 1;
  scopeRevisions_[{projectRoot, applicationName}] = revision;
  const auto inScope = [&](const AuthenticatedServerTargetIdentity& identity) {
    return identity.projectRoot == projectRoot && identity.applicationName == applicationName;
  };
  drop(inScope);
  std::erase_if(recentFailures_, [&](const auto& entry) { return inScope(entry.first); });
  return revision;
}

}  // namespace velmora::mac
