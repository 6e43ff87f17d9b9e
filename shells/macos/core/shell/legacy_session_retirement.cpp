/*
 * Drives the retirement as a chain of steps on the main actor. The factory stages once; start()
 * posts the first pass, and each pass stages again, reads the protected item, revokes its tokens
 * through the logout operation and deletes the item only after the service's answer allows it. A
 * failed read, revocation or deletion is logged and ends the chain. Closures that wait for an
 * answer keep the controller alive, while the posted start does not.
 */
#include "shell/legacy_session_retirement.hpp"

#include "platform/logger.hpp"

namespace velmora::mac {

namespace {

using Outcome = LegacyProductionAccountSessionStagingOutcome;
using Controller = LegacyProductionAccountSessionRetirementController;
// Pass 0 goes on to pass 1 when it retired a session (0 + 1 < 2), and pass 1 is the last either
// way (1 + 1 = 2). The second pass stages again after the first one has deleted the pending
// session.
constexpr int kPassesPerStart = 2;

const Logger& log() {
  static const Logger logger("LegacyAccountSessionRetirement");
  return logger;
}

}  // namespace

AccountLogoutOperation accountClientLogout(MainActor& actor, std::shared_ptr<const AccountClient> client) {
  return [&actor, client](const std::string& accessToken, const std::optional<std::string>& refreshToken,
                          std::function<void(AccountLogoutResult)> done) {
    // The worker is kept by its own completion and released there, on the actor.
    auto result = std::make_shared<std::optional<AccountLogoutResult>>();
    // The completion must own a task that is itself built from that completion, so it captures
    // this cell while it is still empty and the assignment fills it. The result is a reference
    // cycle, which the reset in the completion breaks.
    auto holder = std::make_shared<std::shared_ptr<MainTask>>();
    *holder = std::make_shared<MainTask>(
        actor,
        [client, accessToken, refreshToken, result](std::stop_token stop) {
          result->emplace(client->logout(accessToken, refreshToken, stop));
        },
        [holder, result, done = std::move(done)](bool) mutable {
          done(std::move(**result));
          // Releasing the task joins its worker, which posted this and is returning.
          holder->reset();
        });
  };
}

std::expected<std::shared_ptr<Controller>, AccountClientUnavailable> Controller::make(
    MainActor& actor, const AccountClientFactory& clientFactory, const std::optional<std::string>& productionOrigin) {
  // Without an origin this fails before a client or a store is made.
  if (!productionOrigin || productionOrigin->empty()) return std::unexpected(AccountClientUnavailable{});
  auto client = clientFactory(*productionOrigin);
  if (!client) return std::unexpected(client.error());
  auto legacy = std::make_shared<AccountSessionStore>(
      AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
      AccountSessionStore::Mode::fileSystem(AccountSessionStore::defaultLocalAdHocFileURL()));
  auto pending = std::make_shared<AccountSessionStore>(pendingService, pendingAccount, AccountSessionStore::Mode::keychain());
  return make(actor, *productionOrigin, std::move(legacy), std::move(pending),
              accountClientLogout(actor, std::move(*client)));
}

std::shared_ptr<Controller> Controller::make(MainActor& actor, std::string productionOrigin,
                                             std::shared_ptr<AccountSessionStoring> legacyStore,
                                             std::shared_ptr<AccountSessionStoring> pendingStore,
                                             AccountLogoutOperation logout) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Controller> controller(new Controller(actor, std::move(productionOrigin), std::move(legacyStore),
                                                        std::move(pendingStore), std::move(logout)));
  // The outcome is dropped: a failed staging is logged and still yields a controller, whose passes
  // stage again.
  controller->stageLegacySession();
  return controller;
}

Controller::LegacyProductionAccountSessionRetirementController(MainActor& actor, std::string productionOrigin,
                                                               std::shared_ptr<AccountSessionStoring> legacyStore,
                                                               std::shared_ptr<AccountSessionStoring> pendingStore,
                                                               AccountLogoutOperation logout)
    : actor_(actor),
      productionOrigin_(std::move(productionOrigin)),
      legacyStore_(std::move(legacyStore)),
      pendingStore_(std::move(pendingStore)),
      logout_(std::move(logout)) {}

// The flag is set before the post and not cleared, so a second call does nothing, even after a
// failed pass. The post holds a weak reference: a controller released before its turn runs no
// pass.
void Controller::start() {
  if (retirementStarted_) return;
  retirementStarted_ = true;
  actor_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->retirePass(0);
  });
}

// Staging's result is not looked at, so a session already in the protected item is retired even
// when staging fails. An absent and an unreadable session both end the pass here.
void Controller::retirePass(int passes) {
  stageLegacySession();
  const auto session = readPendingSession();
  if (!session) return;
  // The pass holds the controller until it ends.
  revokeAndDelete(*session, [self = shared_from_this(), passes](bool retired) {
    if (retired && passes + 1 < kPassesPerStart) self->retirePass(passes + 1);
  });
}

std::optional<Outcome> Controller::stageLegacySession() {
  auto outcome = LegacyProductionAccountSessionStager(*legacyStore_, *pendingStore_, productionOrigin_).stage();
  if (!outcome) {
    log().error("Legacy production account session staging failed closed: " + description(outcome.error()));
    return std::nullopt;
  }
  return *outcome;
}

std::optional<StoredAccountSession> Controller::readPendingSession() {
  auto session = pendingStore_->readSession();
  if (!session) {
    log().error("Protected legacy account session could not be read: " + description(session.error()));
    return std::nullopt;
  }
  return *session;
}

void Controller::revokeAndDelete(const StoredAccountSession& session, std::function<void(bool)> done) {
  // An empty origin is refused on its own, since it would equal an empty production origin. The
  // check stands before the logout so that no tokens are sent for a session of another server.
  if (session.serverOrigin.empty() || session.serverOrigin != productionOrigin_) {
    log().error("Protected legacy account session has an invalid origin.");
    done(false);
    return;
  }
  // Revocation comes before deletion because the item holds the tokens a retry needs. The session
  // is copied into the closure, since the caller's reference may be gone when the answer arrives.
  logout_(session.accessToken, session.refreshToken,
          [self = shared_from_this(), session, done = std::move(done)](AccountLogoutResult result) {
            if (result && !result->accepted) {
              log().error("Legacy account session revocation was not accepted.");
              done(false);
              return;
            }
            const AccountClientError* error = result ? nullptr : accountClientError(result.error());
            // A session the service no longer knows is as good as revoked.
            const bool unknownToService =
                error != nullptr && (error->kind() == AccountClientError::Kind::unauthorized ||
                                     (error->kind() == AccountClientError::Kind::httpStatus && error->status() == 401));
            if (!result && !unknownToService) {
              log().error("Legacy account session revocation will be retried later.");
              done(false);
              return;
            }
            // A false answer counts as a failure too, so only a confirmed deletion lets the caller
            // go on to another pass.
            const auto deleted = self->pendingStore_->deleteSession(session);
            if (!deleted) {
              log().error("Protected legacy account session cleanup failed.");
              done(false);
            } else if (!*deleted) {
              log().error("Protected legacy account authority changed during cleanup.");
              done(false);
            } else {
              done(true);
            }
          });
}

}  // namespace velmora::mac
