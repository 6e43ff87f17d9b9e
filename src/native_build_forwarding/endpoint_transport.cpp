#include "native_build_forwarding/endpoint_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/ide_command_frames.hpp"
#include "paths/display.hpp"
#include "platform/tcp_connection_owner.hpp"
#include "rt/wait.hpp"
#include "text/decimal.hpp"

namespace velmora::native_build_forwarding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
constexpr auto kAdmissionSlice = 50ms;
constexpr auto kPeerProofBudget = 750ms;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

VelmoraError transport_timed_out() {
  return IoError::custom(IoKind::timed_out, "the IDE command endpoint did not answer in time");
}

// Waits for `events` on the socket until `limit`. Before delivery the admission is checked
// first and at least every 50 ms; a passed `limit` is "timed out" (nothing).
Result<bool> wait_for(const IdeScriptTransportRun& run, int fd, short events, rt::Deadline limit, bool pre_delivery) {
  const rt::Interrupt interrupt{run.stop, {}, kAdmissionSlice};
  const bool checked = pre_delivery && !run.admission.unbounded();
  for (;;) {
    if (checked) TRY(ensure_native_pre_forward_admission_active(run.admission));
    rt::Deadline slice = limit.earliest(run.overall);
    if (checked) {
      slice = slice.earliest(rt::Deadline::after(kAdmissionSlice));
      if (run.admission.foreground_deadline) slice = slice.earliest(rt::Deadline::at(*run.admission.foreground_deadline));
    }
    pollfd p{fd, events, 0};
    const rt::Wake wake = TRY(rt::wait_fds(std::span(&p, 1), slice, interrupt));
    if (wake == rt::Wake::ready) return true;
    if (wake == rt::Wake::stopped) return IoError::custom(IoKind::interrupted, "the ideScript delivery was stopped");
    if (run.overall.passed()) return transport_timed_out();
    if (limit.passed()) return false;
  }
}

// Connects within 5 s; "timed out connecting ..." afterwards.
Result<std::unique_ptr<Socket>> connect_within(const IdeScriptTransportRun& run, int family, const sockaddr* address,
                                               socklen_t length, std::string_view kind) {
  const rt::Deadline limit = rt::Deadline::after(kConnectTimeout);
  const auto timed_out = [&] {
    return VelmoraError::message(
        fmt::format("timed out connecting to exact Studio process {} {} command endpoint", run.ide_pid, kind));
  };
  for (;;) {
    auto socket = std::make_unique<Socket>(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket->fd() < 0) return VelmoraError::io_last();
    if (::connect(socket->fd(), address, length) == 0) return socket;
    if (errno == EAGAIN) {
      // A full Unix backlog: the connection was not started; try again shortly.
      const rt::Interrupt interrupt{run.stop, {}, kAdmissionSlice};
      if (!run.admission.unbounded()) TRY(ensure_native_pre_forward_admission_active(run.admission));
      rt::sleep_until(rt::Deadline::after(10ms).earliest(limit), interrupt);
      if (run.stop.stop_requested()) return IoError::custom(IoKind::interrupted, "the ideScript delivery was stopped");
      if (limit.passed()) return timed_out();
      continue;
    }
    if (errno != EINPROGRESS) return VelmoraError::io_last();
    if (!TRY(wait_for(run, socket->fd(), POLLOUT, limit, true))) return timed_out();
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return VelmoraError::io_last();
    if (error != 0) return VelmoraError::io_errno(error);
    return socket;
  }
}

ide_runtime::ExactReader exact_reader(const IdeScriptTransportRun& run, int fd, bool pre_delivery) {
  return [&run, fd, pre_delivery](std::span<char> out) -> Status {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return IoError::custom(IoKind::unexpected_eof, "failed to fill whole buffer");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return VelmoraError::io_last();
      if (!TRY(wait_for(run, fd, POLLIN, rt::Deadline::never(), pre_delivery))) return transport_timed_out();
    }
    return ok();
  };
}

Status write_all(const IdeScriptTransportRun& run, int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return IoError::custom(IoKind::other, "failed to write whole buffer (write zero)");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return VelmoraError::io_last();
    if (!TRY(wait_for(run, fd, POLLOUT, rt::Deadline::never(), false))) return transport_timed_out();
  }
  return ok();
}


Result<IdeScriptReply> run_legacy(const IdeScriptTransportRun& run, const ide_runtime::LegacyIdeScriptEndpoint& endpoint) {
  TRY(ensure_native_pre_forward_admission_active(run.admission));
  const std::string token = TRY(ide_runtime::read_macos_legacy_ide_script_token(endpoint.system_path / "token"));
  TRY(ensure_native_pre_forward_admission_active(run.admission));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto socket =
      TRY(connect_within(run, AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address, "loopback"));
  const int fd = socket->fd();
  TRY(run_native_pre_forward_boundary(run.admission, [&]() -> Status {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return VelmoraError::io_last();
    TRY(require_current_macos_ide_script_endpoint(run.ide_pid, run.profile, *run.endpoint));
    return require_connected_macos_legacy_ide_script_peer(fd, endpoint);
  }));
  const auto greeting = TRY(ide_runtime::read_java_modified_utf_sequence(exact_reader(run, fd, true)));
  TRY(run_native_pre_forward_boundary(run.admission, [&]() -> Status {
    const auto names = [&](const fs::path& directory) {
      const std::string key = ide_runtime::path_key(directory);
      return greeting.size() == 2 &&
             (ide_runtime::path_key(fs::path(greeting[0])) == key || ide_runtime::path_key(fs::path(greeting[1])) == key);
    };
    if (!names(endpoint.config_path) || !names(endpoint.system_path)) {
      return VelmoraError::message(
          "IntelliJ command endpoint greeting did not match the exact project-local config/system profile");
    }
    return ok();
  }));
  std::string command = "activate " + token;
  for (const std::string& argument :
       {paths::display(run.project_root), std::string("ideScript"), paths::display(run.script_path)}) {
    command.push_back('\0');
    command += argument;
  }
  const std::string frame = TRY(ide_runtime::encode_java_modified_utf_frame(command));
  TRY(begin_native_ide_script_delivery(run.admission, run.delivery_started));
  TRY(write_all(run, fd, frame));
  const auto answer = TRY(ide_runtime::read_java_modified_utf_sequence(exact_reader(run, fd, false)));
  if ((answer.size() != 2 && answer.size() != 3) || answer[0] != "ok") {
    return VelmoraError::message("IntelliJ command endpoint rejected ideScript forwarding");
  }
  const auto code = ide_runtime::parse_ide_script_exit_code(answer[1]);
  if (!code) return VelmoraError::message("IntelliJ command endpoint returned an invalid exit code");
  return IdeScriptReply{*code, answer.size() == 3 ? std::optional<std::string>(answer[2]) : std::nullopt};
}

Result<IdeScriptReply> run_unix(const IdeScriptTransportRun& run, const ide_runtime::UnixIdeScriptEndpoint& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = endpoint.socket_path.string();
  if (path.size() >= sizeof address.sun_path) return VelmoraError(IoError::from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto socket =
      TRY(connect_within(run, AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, "Unix"));
  const int fd = socket->fd();
  TRY(ensure_native_pre_forward_admission_active(run.admission));
  TRY(require_current_macos_ide_script_endpoint(run.ide_pid, run.profile, *run.endpoint));
  TRY(require_connected_macos_unix_ide_script_peer(fd, run.ide_pid));
  TRY(ensure_native_pre_forward_admission_active(run.admission));
  const std::string packet = TRY(ide_runtime::encode_macos_unix_ide_script_packet(
      {paths::display(run.project_root), "ideScript", paths::display(run.script_path)}));
  TRY(begin_native_ide_script_delivery(run.admission, run.delivery_started));
  TRY(write_all(run, fd, packet));
  const auto reader = exact_reader(run, fd, false);
  const auto ack = TRY(ide_runtime::read_macos_unix_ide_script_packet(reader));
  if (ack.size() != 1 || ack[0] != "<<ACK>>") {
    return VelmoraError::message("IntelliJ Unix command endpoint returned an invalid acknowledgement");
  }
  const auto result = TRY(ide_runtime::read_macos_unix_ide_script_packet(reader));
  if (result.size() != 2) return VelmoraError::message("IntelliJ Unix command endpoint returned a malformed result");
  const auto code = ide_runtime::parse_ide_script_exit_code(result[0]);
  if (!code) return VelmoraError::message("IntelliJ Unix command endpoint returned an invalid exit code");
  return IdeScriptReply{*code, result[1].empty() ? std::nullopt : std::optional<std::string>(result[1])};
}

}  // namespace

Result<IdeScriptReply> run_macos_ide_script_forwarder(const IdeScriptTransportRun& run) {
  if (const auto* legacy = std::get_if<ide_runtime::LegacyIdeScriptEndpoint>(run.endpoint)) {
    return run_legacy(run, *legacy);
  }
  return run_unix(run, std::get<ide_runtime::UnixIdeScriptEndpoint>(*run.endpoint));
}

Status require_current_macos_ide_script_endpoint(std::uint32_t pid, const ide_runtime::ValidatedIdeScriptProfile& profile,
                                                 const PreparedIdeScriptForwarder& expected) {
  const auto inspection = ide_runtime::inspect_macos_ide_script_endpoint(profile, pid);
  switch (inspection.state) {
    case ide_runtime::MacosIdeScriptEndpointState::absent:
      return VelmoraError::message("project-local IntelliJ command endpoint disappeared before ideScript forwarding");
    case ide_runtime::MacosIdeScriptEndpointState::unsafe:
      return VelmoraError::message(inspection.message);
    case ide_runtime::MacosIdeScriptEndpointState::present:
      break;
  }
  if (*inspection.endpoint != expected) {
    return VelmoraError::message("project-local IntelliJ command endpoint changed before ideScript forwarding");
  }
  return ok();
}

Status require_connected_macos_unix_ide_script_peer(int fd, std::uint32_t pid) {
  // The kernel's peer credentials: those of the process that called listen().
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    const std::string reason = std::strerror(errno);
    return VelmoraError::message(fmt::format("cannot read connected IntelliJ Unix command endpoint account: {}", reason));
  }
  if (credentials.uid != ::geteuid()) {
    return VelmoraError::message("connected IntelliJ Unix command endpoint belongs to another OS account");
  }
  if (length != sizeof credentials || credentials.pid <= 0) {
    return VelmoraError::message("connected IntelliJ Unix command endpoint PID is malformed");
  }
  if (static_cast<std::uint32_t>(credentials.pid) != pid) {
    return VelmoraError::message(fmt::format(
        "connected IntelliJ Unix command endpoint PID {} differs from exact Studio process {}", credentials.pid, pid));
  }
  return ok();
}

Status require_connected_macos_legacy_ide_script_peer(int fd, const ide_runtime::LegacyIdeScriptEndpoint& endpoint) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return VelmoraError::io_last();
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return VelmoraError::io_last();
  if (local.ss_family != AF_INET || peer.ss_family != AF_INET) {
    return VelmoraError::message("connected IntelliJ loopback command endpoint is not IPv4");
  }
  const auto& near = reinterpret_cast<const sockaddr_in&>(local);
  const auto& far = reinterpret_cast<const sockaddr_in&>(peer);
  if (ntohl(near.sin_addr.s_addr) != INADDR_LOOPBACK || ntohl(far.sin_addr.s_addr) != INADDR_LOOPBACK ||
      ntohs(far.sin_port) != endpoint.port) {
    return VelmoraError::message("connected IntelliJ loopback command endpoint does not match the prepared local tuple");
  }
  const auto owner = platform::established_tcp_connection_owner({INADDR_LOOPBACK, ntohs(far.sin_port)},
                                                                {INADDR_LOOPBACK, ntohs(near.sin_port)},
                                                                kPeerProofBudget);
  if (owner != endpoint.pid) {
    return VelmoraError::message(
        fmt::format("connected IntelliJ loopback command endpoint is not bound to exact Studio process {}", endpoint.pid));
  }
  return ok();
}

std::optional<std::uint32_t> parse_macos_lsof_tcp_connection_owner(std::string_view output, std::string_view peer,
                                                                   std::string_view local) {
  const std::string expected = std::string(peer) + "->" + std::string(local);
  std::set<std::uint32_t> owners;
  std::uint32_t current = 0;  // 0: no valid process line yet
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == 'p') {
      current = text::parse_decimal<std::uint32_t>(std::string_view(line).substr(1), text::PlusSign::accepted).value_or(0);
    } else if (line[0] == 'n') {
      std::string_view name = std::string_view(line).substr(1);
      if (name.ends_with(" (ESTABLISHED)")) name.remove_suffix(std::string_view(" (ESTABLISHED)").size());
      if (current != 0 && name == expected) owners.insert(current);
    }
  }
  if (owners.size() != 1) return std::nullopt;
  return *owners.begin();
}

}  // namespace velmora::native_build_forwarding
