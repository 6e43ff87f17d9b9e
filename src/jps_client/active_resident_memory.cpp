#include "jps_client/active_resident_memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_records/wire_messages.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "platform/unix_socket_address.hpp"

namespace velmora::headless_jps::active_resident_memory {
namespace {

constexpr auto kTargetCodec = json::codec(active_compiler_memory_target_json, read_active_compiler_memory_target);

constexpr auto kRequestFields = json::strict(json::record<Request>(
    "struct Request", json::required("nonce", &Request::nonce),
    json::required("target", &Request::target, kTargetCodec), json::required("generation", &Request::generation),
    json::required("session", &Request::session)));

constexpr auto kResponseFields = json::strict(
    json::record<Response>("struct Response", json::required("request", &Response::request, kRequestFields),
                           json::nullable("resident_bytes", &Response::resident_bytes)));

}  // namespace

bool Request::matches_fence(const DurableBrokerFence& fence) const {
  if (fence.project_root != std::filesystem::path(target.project_root)) return false;
  if (fence.broker.pid != target.broker_pid || fence.broker.process_instance_id != target.broker_instance) {
    return false;
  }
  if (!fence.builder || fence.builder->pid != target.compiler_pid ||
      fence.builder->process_instance_id != target.compiler_instance) {
    return false;
  }
  if (fence.generation_fingerprint != generation) return false;
  if (!fence.session_id || *fence.session_id != session) return false;
  return fence.phase == DurableBrokerPhase::Building &&
         fence.request_write_state == JpsRequestWriteState::ConfirmedDelivered;
}

std::string encode_request(const Request& request) { return json::dump(kRequestFields.write(request), false); }
Result<Request> decode_request(std::string_view text) { return kRequestFields.read_document(text); }
std::string encode_response(const Response& response) { return json::dump(kResponseFields.write(response), false); }
Result<Response> decode_response(std::string_view text) { return kResponseFields.read_document(text); }

}  // namespace velmora::headless_jps::active_resident_memory

namespace velmora::headless_jps::active_resident_memory::native {
namespace {

constexpr std::size_t kReadChunk = 512;
constexpr std::int64_t kLargestPollMillis = 2'147'483'646;

bool before(rt::Clock::time_point deadline) { return rt::Clock::now() < deadline; }

// 2^44 MiB are 2^64 bytes.
constexpr std::uint64_t kClaimMebibyteLimit = std::uint64_t{1} << 44;
constexpr auto kProbeBound = std::chrono::milliseconds(200);

// The fence as first read: present, equal in every field and in the same file.
bool fence_unchanged(const BrokerPaths& paths, const std::filesystem::path& root,
                     const DurableBrokerFenceSnapshot& opening) {
  const auto again = read_durable_broker_fence(paths.fence_path, root);
  return again && *again && (*again)->fence == opening.fence && (*again)->identity == opening.file.identity;
}

}  // namespace

std::optional<std::uint64_t> observe(const ActiveCompilerMemoryTarget& target, rt::Clock::time_point deadline,
                                     const std::optional<std::filesystem::path>& account_home) {
  const auto effective = std::min(deadline, rt::Clock::now() + kProbeBound);
  if (!before(effective)) return std::nullopt;
  if (target.largest_heap_mebibytes == 0 || target.full_claim_mebibytes < target.largest_heap_mebibytes ||
      target.full_claim_mebibytes >= kClaimMebibyteLimit) {
    return std::nullopt;
  }
  const std::filesystem::path root(target.project_root);
  const auto paths = broker_paths_without_state_directory_creation(root, account_home);
  if (!paths || !before(effective)) return std::nullopt;
  const auto opening_read = read_durable_broker_fence_snapshot(paths->fence_path, root);
  if (!opening_read || !*opening_read) return std::nullopt;
  const DurableBrokerFenceSnapshot& opening = **opening_read;

  const auto nonce = random_uuid();
  if (!nonce) return std::nullopt;
  const Request probe{*nonce, target, opening.fence.generation_fingerprint, opening.fence.session_id.value_or("")};
  if (!probe.matches_fence(opening.fence) || !target.processes_current()) return std::nullopt;

  const auto endpoint = expected_broker_endpoint(*paths, root);
  if (!endpoint || endpoint->broker.pid != target.broker_pid ||
      endpoint->broker.process_instance_id != target.broker_instance) {
    return std::nullopt;
  }
  const auto token = read_broker_token(*paths);
  if (!token) return std::nullopt;
  const auto connection = connect_before(paths->socket_path.native(), effective);
  if (!connection) return std::nullopt;
  if (!validate_connected_broker_endpoint(connection->get(), *paths, root, *endpoint)) return std::nullopt;
  if (!fence_unchanged(*paths, root, opening)) return std::nullopt;

  BrokerWireRequest request;
  request.token = *token;
  request.body = BrokerWireRequest::ObserveResidentMemory{encode_request(probe)};
  auto line = encode_broker_wire_request(request);
  if (!line) return std::nullopt;
  line->push_back('\n');
  const auto answer = exchange_before(connection->get(), *line, effective);
  if (!answer) return std::nullopt;

  const auto decoded = decode_broker_wire_response(*answer);
  if (!decoded) return std::nullopt;
  const auto* carried = std::get_if<BrokerWireResponse::ResidentMemory>(&decoded->body);
  if (!carried) return std::nullopt;
  const auto response = decode_response(carried->observation_json);
  if (!response || !response->resident_bytes || response->request != probe ||
      *response->resident_bytes > (target.full_claim_mebibytes << 20)) {
    return std::nullopt;
  }
  if (!fence_unchanged(*paths, root, opening) || !target.processes_current()) return std::nullopt;
  if (!validate_connected_broker_endpoint(connection->get(), *paths, root, *endpoint)) return std::nullopt;
  if (!before(effective)) return std::nullopt;
  return response->resident_bytes;
}

bool wait_socket(int fd, short events, rt::Clock::time_point deadline) {
  for (;;) {
    const auto remaining = deadline - rt::Clock::now();
    if (remaining <= rt::Clock::duration::zero()) return false;
    const std::int64_t millis =
        std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count(),
                               kLargestPollMillis) +
        1;
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(millis));
    if (!before(deadline)) return false;
    if (rc > 0) return (entry.revents & (POLLERR | POLLNVAL)) == 0;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::optional<platform::UniqueFd> connect_before(std::string_view socket_path, rt::Clock::time_point deadline) {
  if (!before(deadline)) return std::nullopt;
  if (socket_path.size() > platform::kUnixSocketPathLimit || socket_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto address = platform::unix_socket_address(std::string(socket_path));
  if (!address) return std::nullopt;
  // Writes go out with MSG_NOSIGNAL, Linux's stand-in for SO_NOSIGPIPE.
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  for (;;) {
    if (::connect(fd.get(), address->get(), address->length) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A full listen backlog: a Unix socket does not queue the attempt, so try again shortly.
      if (!before(deadline)) return std::nullopt;
      std::this_thread::sleep_for(
          std::min<rt::Clock::duration>(std::chrono::milliseconds(1), deadline - rt::Clock::now()));
      continue;
    }
    if (errno != EINPROGRESS || !wait_socket(fd.get(), POLLOUT, deadline)) return std::nullopt;
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || length != sizeof pending ||
        pending != 0) {
      return std::nullopt;
    }
    break;
  }
  if (!before(deadline)) return std::nullopt;
  return fd;
}

std::optional<std::string> exchange_before(int fd, std::string_view request, rt::Clock::time_point deadline) {
  if (request.empty() || request.size() > kExchangeByteLimit) return std::nullopt;
  while (!request.empty()) {
    if (!before(deadline)) return std::nullopt;
    const ssize_t written = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (written > 0) {
      request.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return std::nullopt;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_socket(fd, POLLOUT, deadline)) return std::nullopt;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  std::string received;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    if (!before(deadline)) return std::nullopt;
    const std::size_t room = std::min(chunk.size(), kExchangeByteLimit - received.size());
    if (room == 0) return std::nullopt;
    const ssize_t got = ::read(fd, chunk.data(), room);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_socket(fd, POLLIN, deadline)) return std::nullopt;
      } else if (errno != EINTR) {
        return std::nullopt;
      }
      continue;
    }
    if (got == 0) return std::nullopt;
    received.append(chunk.data(), static_cast<std::size_t>(got));
    const auto line_feed = received.find('\n');
    if (line_feed == std::string::npos) continue;
    if (line_feed + 1 != received.size() || !before(deadline)) return std::nullopt;
    received.pop_back();
    return received;
  }
}

}  // namespace velmora::headless_jps::active_resident_memory::native
