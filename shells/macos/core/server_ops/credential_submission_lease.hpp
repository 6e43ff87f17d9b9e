#pragma once
// Before the hidden login proof hands a project's login to a page, a fresh read-only process scan
// must prove that the server answering on the target's loopback address is exactly the process the
// target names and that it owns the listening port. The proof is a lease: short-lived, single use,
// for that target only.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "engine_client/process_scan_records.hpp"
#include "server_ops/authenticated_server_target.hpp"

namespace velmora::mac {

enum class AuthenticatedServerCredentialSubmissionError {
  unsafeSnapshot,
  staleSnapshot,
  snapshotTooFarInFuture,
  targetProcessNotUnique,
  targetChanged,
  listenerOwnerChanged,
  leaseTargetChanged,
  leaseNotYetValid,
  leaseExpired,
  leaseAlreadyConsumed
};
// A changed server (process or listener) rather than a late, early, repeated or unsafe check.
bool indicatesTargetOrListenerChange(AuthenticatedServerCredentialSubmissionError error);

class AuthenticatedServerCredentialSubmissionLease {
 public:
  using Clock = std::chrono::system_clock;
  AuthenticatedServerCredentialSubmissionLease(AuthenticatedServerTargetIdentity targetIdentity,
                                               Clock::time_point issuedAt, Clock::time_point expiresAt);

  const AuthenticatedServerTargetIdentity& targetIdentity() const { return targetIdentity_; }
  Clock::time_point issuedAt() const { return issuedAt_; }
  Clock::time_point expiresAt() const { return expiresAt_; }
  const std::string& nonce() const { return nonce_; }
  bool isConsumed() const;
  // Exactly one consume of a lease succeeds, for its own target, within its window.
  std::expected<void, AuthenticatedServerCredentialSubmissionError> consume(const AuthenticatedServerTarget& target,
                                                                            Clock::time_point at);

 private:
  const AuthenticatedServerTargetIdentity targetIdentity_;
  const Clock::time_point issuedAt_;
  const Clock::time_point expiresAt_;
  const std::string nonce_;
  mutable std::mutex stateLock_;
  bool consumed_ = false;
};

namespace AuthenticatedServerCredentialSubmissionPolicy {
inline constexpr double maximumSnapshotAge = 20;
inline constexpr double maximumSnapshotFutureSkew = 2;
inline constexpr double leaseLifetime = 2;

std::expected<std::shared_ptr<AuthenticatedServerCredentialSubmissionLease>,
              AuthenticatedServerCredentialSubmissionError>
makeLease(const ProcessScanSnapshot& snapshot, const AuthenticatedServerTarget& target,
          AuthenticatedServerCredentialSubmissionLease::Clock::time_point now);
}  // namespace AuthenticatedServerCredentialSubmissionPolicy

}  // namespace velmora::mac
