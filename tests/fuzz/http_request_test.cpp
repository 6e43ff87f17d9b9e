// The control server's request reader: the input is what a client sends on one connection,
// served by the control server's own router (with an ingress that accepts everything) under its
// transport limits, on one end of a socket pair. Whatever the request, the first answer is a
// well-formed HTTP/1.1 status line and header, nothing of the request breaking its lines.

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stop_token>
#include <string>

#include "control/credential.hpp"
#include "control/ingress.hpp"
#include "control/server.hpp"
#include "fuzz/fuzz_target.hpp"
#include "http/server.hpp"

namespace control = velmora::control;
namespace bridge = velmora::bridge;
using velmora::Result;

namespace {

// The seeds carry this token; the fuzzer keeps it when it mutates around it.
constexpr std::string_view kToken = "fuzz-control-token-0123456789abcdefghijklmnopqrstuvwxyz";
// Far below the socket buffer, so the whole input is written before the server reads.
constexpr std::size_t kMaxInput = 64 * 1024;

// The status line and header fields of the first answer; false when a line is malformed or holds a
// control character.
bool well_formed_head(std::string_view answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = answer.substr(0, end + 2);
  bool first = true;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    for (const char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    if (first) {
      if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || line[12] != ' ') return false;
      first = false;
    } else if (const auto colon = line.find(':'); colon == 0 || colon == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

class AcceptingIngress final : public control::ControlIngress {
 public:
  Result<control::ControlCommandDispatch> handle_command(bridge::BotCommandEnvelope) const override {
    return control::ControlCommandDispatch{{true, bridge::ControlEventKind::Command, "accepted"}, {}};
  }
  Result<bridge::ControlResponse> handle_push(bridge::PushEventEnvelope) const override {
    return bridge::ControlResponse{true, bridge::ControlEventKind::Push, "push dispatched"};
  }
  Result<bridge::ControlResponse> handle_status(bridge::StatusEventEnvelope) const override {
    return bridge::ControlResponse{true, bridge::ControlEventKind::Status, "status dispatched"};
  }
};

}  // namespace

VELMORA_FUZZ_TARGET(http_request) {
  if (input.size() > kMaxInput) return;
  int ends[2];
  VELMORA_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0);
  velmora::platform::UniqueFd server(ends[0]);
  velmora::platform::UniqueFd client(ends[1]);
  const int buffer = 4 * 1024 * 1024;
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t sent = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    VELMORA_FUZZ_CHECK(sent > 0);
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(client.get(), SHUT_WR);
  // A fresh router per input: its rate window starts empty.
  auto router = control::router(std::make_shared<AcceptingIngress>(), control::ControlCredential::of_token(kToken));
  velmora::http::serve_connection(std::move(server), std::move(router), control::control_server_limits(),
                                  std::stop_token{});
  // The server's end is closed now: read the answers to their end.
  std::string answers;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::recv(client.get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answers.append(chunk, static_cast<std::size_t>(got));
  }
  if (!answers.empty()) VELMORA_FUZZ_CHECK(well_formed_head(answers));
}
