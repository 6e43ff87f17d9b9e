/*
 * Reads a broker's status over its Unix socket and binds it to the endpoint that gave it, and
 * seals statuses for later presentation. The endpoint is recorded before connecting, checked
 * against the connected socket and compared once more after the reply. Sealing stores a digest of
 * the encoded status with the time, and verification recomputes that digest, so a seal holds only
 * while the status is unchanged and recent.
 */
#include "jps_client/status_observation/bound_status.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include "digest/sha256_hasher.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/wire_framing.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket_address.hpp"

namespace velmora::headless_jps::status_observation {

namespace fs = std::filesystem;

namespace {

VelmoraError observation_error(std::string text) { return VelmoraError::message(std::move(text)); }

// A seal exactly five seconds old still counts; anything older does not.
constexpr auto kSealLifetime = std::chrono::seconds{5};

}  // namespace

Result<BoundStatus> read_bound_status(const fs::path& project_root, const std::optional<fs::path>& account_home) {
  const BrokerPaths paths = TRY(broker_paths(project_root, account_home));
  const fs::path root = TRY(canonical_directory(project_root, "project root"));
  const std::string token = TRY(read_broker_token(paths));
  const ExpectedBrokerEndpoint endpoint = TRY(expected_broker_endpoint(paths, root));
  const auto address = TRY(platform::unix_socket_address(paths.socket_path));
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The time-outs go on before connecting: a blocking connect to a full backlog waits otherwise.
  const timeval limit{0, 750'000};
  // The limit of 0.75 s applies to each blocking socket call, not to the exchange as a whole, so a
  // reply that arrives in pieces may take longer in total.
  if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return observation_error(os_error_text(errno));
  }
  if (::connect(socket.get(), address.get(), address.length) != 0) {
    return observation_error("cannot connect to observed JPS broker: " + os_error_text(errno));
  }
  // Must come before the request is written, because the request carries the token.
  TRY(validate_connected_broker_endpoint(socket.get(), paths, root, endpoint));
  BrokerWireRequest request;
  request.token = token;
  request.body = BrokerWireRequest::Status{};
  auto encoded = encode_broker_wire_request(request);
  if (!encoded) return std::move(encoded).error();
  // Equality is refused too, as the newline is still to be added: the longest request allowed is
  // one byte under the bound and reaches it exactly with its newline.
  if (encoded->size() >= kRequestLineBound) return observation_error("broker status request exceeds its bound");
  encoded->push_back('\n');
  int write_error = 0;
  if (write_all_before(socket.get(), *encoded, std::chrono::steady_clock::now() + std::chrono::hours(24),
                       write_error) != WriteAllFailure::none) {
    // A failure that left no error number is reported with the text of `EAGAIN`.
    return observation_error(os_error_text(write_error != 0 ? write_error : EAGAIN));
  }
  WireLineReader reader(socket.get());
  const std::string line = TRY(read_bounded_wire_line_sync(reader, kResponseLineBound, "broker status"));
  // The reply counts only if the endpoint that sent it is still the one that was proved.
  if (TRY(expected_broker_endpoint(paths, root)) != endpoint) {
    return observation_error("observed JPS broker endpoint changed before its status was accepted");
  }
  const BrokerWireResponse response = TRY(decode_broker_wire_response(line));
  auto status = broker_status_from_response(response);
  if (!status) return observation_error(std::move(status.error()));
  return BoundStatus{std::move(*status), endpoint};
}

// Nothing is returned for a status that cannot be encoded or is longer than a reply line may be;
// such a status can be neither sealed nor verified.
std::optional<std::array<unsigned char, 32>> presentation_digest(const HeadlessJpsStatus& status) {
  const auto encoded = encode_status(status);
  if (!encoded || encoded->size() > kResponseLineBound) return std::nullopt;
  const digest::Sha256Digest hash = digest::sha256(*encoded);
  std::array<unsigned char, 32> out{};
  std::copy(hash.begin(), hash.end(), out.begin());
  return out;
}

// Seal last: a later change to any encoded field makes the digest differ. The digest is taken
// before the seal is set but checked with it in place, so the encoding must not depend on the
// seal.
Status seal_presentation(HeadlessJpsStatus& status) {
  const auto digest = presentation_digest(status);
  if (!digest) return observation_error("preload status exceeds its bound");
  status.presentation_seal = PresentationSeal{*digest, std::chrono::steady_clock::now()};
  return ok();
}

bool has_verified_passive_preload_presentation(const HeadlessJpsStatus& status) {
  if (!status.presentation_seal) return false;
  // The age is tested first, which spares an expired seal the encoding and hashing. The steady
  // clock keeps changes of the system time from stretching or cutting the lifetime.
  if (std::chrono::steady_clock::now() - status.presentation_seal->taken > kSealLifetime) return false;
  const auto digest = presentation_digest(status);
  return digest && *digest == status.presentation_seal->digest;
}

}  // namespace velmora::headless_jps::status_observation
