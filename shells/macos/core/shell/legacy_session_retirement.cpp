#include "shell/legacy_session_retirement.hpp"

#include "platform/logger.hpp"

namespace velmora::mac {

namespace {

using Outcome = LegacyProductionAccountSessionStagingOutcome;
using Controller = LegacyProductionAccountSessionRetirementController;
constexpr int kPassesPerStart = 2;

const Logger& log() {
  static const Logger logger("LegacyAccountSessionRetirement");
  return logger;
}

}  // namespace

std::expected<Outcome, std::string> stageLegacyProductionAccountSession(AccountSessionStore& legacyStore,
                                                                        AccountSessionStore& pendingStore,
                                                                        const std::string& productionOrigin) {
  auto legacy = legacyStore.readSession();
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) return Outcome::noLegacySession;
  const auto& session = **legacy;
  if (session.serverOrigin.empty() || session.serverOrigin != productionOrigin)
    return Outcome::nonProductionSessionPreserved;
  auto pending = pendingStore.readSession();
  if (!pending) return std::unexpected(pending.error());
  if (*pending) {
    if (**pending != session) return Outcome::pendingRetirementOccupied;
    if (auto removed = legacyStore.deleteSession(session); !removed) return std::unexpected(removed.error());
    return Outcome::alreadyStaged;
  }
  if (!pendingStore.writeSession(session)) return Outcome::pendingRetirementOccupied;
  auto readBack = pendingStore.readSession();
  if (!readBack) return std::unexpected(readBack.error());
  if (*readBack != session) return std::unexpected(std::string("pendingRetirementVerificationFailed"));
  if (auto removed = legacyStore.deleteSession(session); !removed) return std::unexpected(removed.error());
  return Outcome::staged;
}

std::expected<std::shared_ptr<Controller>, AccountClientUnavailable> Controller::make(
    MainActor& actor, const AccountClientFactory& clientFactory, const std::optional<std::string>& productionOrigin) {
  if (!productionOrigin || productionOrigin->empty()) return std::unexpected(AccountClientUnavailable{});
  auto client = clientFactory(*productionOrigin);
  if (!client) return std::unexpected(client.error());
  // A client that exists brings its logout with the account subsystems; until then none is built.
  (void)actor;
  return std::unexpected(AccountClientUnavailable{});
}

std::shared_ptr<Controller> Controller::make(MainActor& actor, std::string productionOrigin,
                                             std::shared_ptr<AccountSessionStore> legacyStore,
                                             std::shared_ptr<AccountSessionStore> pendingStore,
                                             AccountLogoutOperation logout) {
  std::shared_ptr<Controller> controller(new Controller(actor, std::move(productionOrigin), std::move(legacyStore),
                                                        std::move(pendingStore), std::move(logout)));
  controller->stageLegacySession();
  return controller;
}

Controller::LegacyProductionAccountSessionRetirementController(MainActor& actor, std::string productionOrigin,
                                                               std::shared_ptr<AccountSessionStore> legacyStore,
                                                               std::shared_ptr<AccountSessionStore> pendingStore,
                                                               AccountLogoutOperation logout)
    : actor_(actor),
      productionOrigin_(std::move(productionOrigin)),
      legacyStore_(std::move(legacyStore)),
      pendingStore_(std::move(pendingStore)),
      logout_(std::move(logout)) {}

void Controller::start() {
  if (retirementStarted_) return;
  retirementStarted_ = true;
  actor_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->retirePass(0);
  });
}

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
  auto outcome = stageLegacyProductionAccountSession(*legacyStore_, *pendingStore_, productionOrigin_);
  if (!outcome) {
    log().error("Legacy production account session staging failed closed.");
    return std::nullopt;
  }
  return *outcome;
}

std::optional<StoredAccountSession> Controller::readPendingSession() {
  auto session = pendingStore_->readSession();
  if (!session) {
    log().error("Protected legacy account session could not be read.");
    return std::nullopt;
  }
  return *session;
}

void Controller::revokeAndDelete(const StoredAccountSession& session, std::function<void(bool)> done) {
  if (session.serverOrigin.empty() || session.serverOrigin != productionOrigin_) {
    log().error("Protected legacy account session has an invalid origin.");
    done(false);
    return;
  }
  logout_(session.accessToken, session.refreshToken,
          [self = shared_from_this(), session, done = std::move(done)](AccountLogoutResult result) {
            if (result && !result->accepted) {
              log().error("Legacy account session revocation was not accepted.");
              done(false);
              return;
            }
            const bool unknownToService =
                !result &&
                (result.error().kind == AccountClientError::Kind::unauthorized ||
                 (result.error().kind == AccountClientError::Kind::httpStatus && result.error().status == 401));
            if (!result && !unknownToService) {
              log().error("Legacy account session revocation will be retried later.");
              done(false);
              return;
            }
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
