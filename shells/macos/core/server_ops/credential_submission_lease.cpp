/*
 * Turns a process scan and a target into a lease, and lets that lease be used up once. makeLease
 * runs its checks in a fixed order, from the scan as a whole to the process, its evidence, its
 * port and its address, and returns the error of the first that fails. The evidence checks go
 * through uniqueEvidence, so missing, repeated or padded evidence counts as no evidence. The lease
 * stores the target's identity, and consume compares it again with the target it is given,
 * together with the time window.
 */
#include "server_ops/credential_submission_lease.hpp"

#include <memory>

#include "overview/overview_process_grouping.hpp"
#include "support/uuid.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Error = AuthenticatedServerCredentialSubmissionError;
using Clock = AuthenticatedServerCredentialSubmissionLease::Clock;

// The entry's one evidence item with the marker, when its source is exact (not empty, nothing to
// trim); none when there are several.
const ProcessScanEvidence* uniqueEvidence(const ProcessScanEntry& entry, std::string_view marker) {
  const ProcessScanEvidence* found = nullptr;
  for (const auto& e : entry.evidence) {
    if (e.marker != marker) continue;
    // A second item with the same marker makes the answer ambiguous, so neither is used, even if
    // both carry the same source.
    if (found != nullptr) return nullptr;
    found = &e;
  }
  if (found == nullptr || found->source.empty() || text::trim(found->source) != found->source) return nullptr;
  return found;
}

// The value of a "gw.<name>.env=value" assignment.
std::optional<std::string> environmentValue(std::string_view source) {
  const auto equals = source.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view key = source.substr(0, equals);
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  // Requires exactly two dots in the key. For "gw.shop.env=dev" they are at 2 and 7 and the value
  // is "dev"; "gw.env" has one dot and "gw.a.b.env" has three, so both are refused.
  if (first == std::string_view::npos || first == last || key.find('.', first + 1) != last) return std::nullopt;
  // `last == first + 1` refuses an empty name, as in "gw..env".
  if (key.substr(0, first) != "gw" || last == first + 1 || key.substr(last + 1) != "env") return std::nullopt;
  const std::string_view value = source.substr(equals + 1);
  if (value.empty() || text::trim(value) != value) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint16_t> resolvedPort(const Url& url) {
  if (url.port) return url.port;
  const std::string scheme = text::ascii_lower(url.scheme);
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool isProcessInstanceIDFormat(std::string_view id) { return id.size() == 64 && text::is_lower_hex(id); }

// Signed: negative when `to` lies before `from`, which makeLease relies on to spot a scan stamped
// in the future.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

bool indicatesTargetOrListenerChange(Error error) {
  return error == Error::targetProcessNotUnique || error == Error::targetChanged ||
         error == Error::listenerOwnerChanged || error == Error::leaseTargetChanged;
}

AuthenticatedServerCredentialSubmissionLease::AuthenticatedServerCredentialSubmissionLease(
    AuthenticatedServerTargetIdentity targetIdentity, Clock::time_point issuedAt, Clock::time_point expiresAt)
    : targetIdentity_(std::move(targetIdentity)), issuedAt_(issuedAt), expiresAt_(expiresAt), nonce_(makeUUID()) {}

bool AuthenticatedServerCredentialSubmissionLease::isConsumed() const {
  std::lock_guard guard(stateLock_);
  return consumed_;
}

std::expected<void, Error> AuthenticatedServerCredentialSubmissionLease::consume(
    const AuthenticatedServerTarget& target, Clock::time_point at) {
  // Held over the check and the set, so two threads cannot both find the lease unused.
  std::lock_guard guard(stateLock_);
  if (consumed_) return std::unexpected(Error::leaseAlreadyConsumed);
  if (target.identity() != targetIdentity_) return std::unexpected(Error::leaseTargetChanged);
  // The window includes its start and excludes its end: a lease issued at 10 s and expiring at 12
  // s passes at 10 s and fails at 12 s. A refused call leaves consumed_ false, so the lease can
  // still be used later within its window.
  if (at < issuedAt_) return std::unexpected(Error::leaseNotYetValid);
  if (at >= expiresAt_) return std::unexpected(Error::leaseExpired);
  consumed_ = true;
  return {};
}

std::expected<std::shared_ptr<AuthenticatedServerCredentialSubmissionLease>, Error>
AuthenticatedServerCredentialSubmissionPolicy::makeLease(const ProcessScanSnapshot& snapshot,
                                                         const AuthenticatedServerTarget& target,
                                                         Clock::time_point now) {
  const auto& identity = target.identity();
  // 1. A clean read-only scan.
  const auto& safety = snapshot.safety;
  // Any scan warning at all refuses the scan, even one that has nothing to do with the target.
  if (snapshot.mode != "read_only" || !safety.readOnly || safety.signalsSent != 0 || safety.terminationAllowed ||
      !safety.commandLinesRedacted || !snapshot.scanWarnings.empty()) {
    return std::unexpected(Error::unsafeSnapshot);
  }
  // 2. Its age.
  const Clock::time_point observed{std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(snapshot.observedAtUnixMs)))};
  // With limits of 20 and 2 seconds, ages from -2 to 20 pass; 21 is stale and -3 is too far in the
  // future.
  const double age = secondsBetween(observed, now);
  if (age < -maximumSnapshotFutureSkew) return std::unexpected(Error::snapshotTooFarInFuture);
  if (age > maximumSnapshotAge) return std::unexpected(Error::staleSnapshot);
  // 3. One process with the pid.
  const ProcessScanEntry* process = nullptr;
  // The loop goes on after a match in order to find a second entry with the same pid. No entry and
  // two entries give the same error.
  for (const auto& p : snapshot.processes) {
    if (p.pid != identity.pid) continue;
    if (process != nullptr) return std::unexpected(Error::targetProcessNotUnique);
    process = &p;
  }
  if (process == nullptr) return std::unexpected(Error::targetProcessNotUnique);
  // 4. It is the target's server.
  const bool liveServer =
      process->serverStatus && (process->serverStatus->kind() == ServerProcessStatus::Case::running ||
                                process->serverStatus->kind() == ServerProcessStatus::Case::ready);
  // A process without a status is not live and is refused here. Only the scan's project hint is
  // normalized, so identity.projectRoot must already be in that form to match.
  if (!process->kind.isServer() || process->confidence != ProcessScanConfidence::high || !liveServer ||
      process->terminationAllowed || process->recommendedAction != ProcessScanAction::observeOnly ||
      !process->projectHint ||
      OverviewProcessGrouping::normalizedProjectPath(*process->projectHint) != identity.projectRoot) {
    return std::unexpected(Error::targetChanged);
  }
  const auto* application = uniqueEvidence(*process, "application_name");
  const auto* instance = uniqueEvidence(*process, "process_instance_id");
  const auto* environment = uniqueEvidence(*process, "gw_env");
  // The instance id and the environment need strong evidence, while the application name only has
  // to match. The format check also refuses an instance id that equals the target's but is not 64
  // lowercase hex digits.
  if (application == nullptr || application->source != identity.applicationName || instance == nullptr ||
      instance->strength != ProcessEvidenceStrength::strong || instance->source != identity.processInstanceID ||
      !isProcessInstanceIDFormat(instance->source) || environment == nullptr ||
      environment->strength != ProcessEvidenceStrength::strong ||
      environmentValue(environment->source) != identity.environment) {
    return std::unexpected(Error::targetChanged);
  }
  // 5. It owns the listening port.
  const auto* owner = uniqueEvidence(*process, "ui_port_owner");
  if (!process->serverPort || owner == nullptr || owner->strength != ProcessEvidenceStrength::strong ||
      owner->source != "127.0.0.1:" + std::to_string(*process->serverPort)) {
    return std::unexpected(Error::listenerOwnerChanged);
  }
  // 6. Its address is the target's.
  if (!process->serverURL || *process->serverURL != identity.serverURL ||
      identity.serverURL != target.url().absoluteString) {
    return std::unexpected(Error::targetChanged);
  }
  // Equal address text is not enough: the address must also be an allowed loopback URL, and its
  // port, explicit or implied by the scheme, must be the one whose ownership was proven above.
  const auto reported = Url::parse(*process->serverURL);
  if (!reported || !AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(*reported) ||
      resolvedPort(*reported) != process->serverPort) {
    return std::unexpected(Error::targetChanged);
  }
  // The lifetime runs from `now`, not from the scan, so a scan that is 20 s old can still yield a
  // lease that ends 22 s after it.
  const auto lifetime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(leaseLifetime));
  return std::make_shared<AuthenticatedServerCredentialSubmissionLease>(identity, now, now + lifetime);
}

}  // namespace velmora::mac
