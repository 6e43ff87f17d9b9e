#include "commands/server/server_stop_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.hpp"

namespace velmora::commands {

namespace {

bool wait_for(int fd, short events, rt::Deadline deadline, const rt::Interrupt& interrupt) {
  pollfd entry{fd, events, 0};
  const auto wake = rt::wait_fds(std::span(&entry, 1), deadline, interrupt);
  return wake && *wake == rt::Wake::ready;
}

}  // namespace

bool request_stop_through_stop_port(std::uint16_t stop_port, std::string_view stop_key,
                                    const rt::Interrupt& interrupt) {
  const rt::Deadline answer = rt::Deadline::after(kStopPortAnswerTimeout);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(stop_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_for(fd.get(), POLLOUT, rt::Deadline::after(kStopPortConnectTimeout), interrupt)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  const std::string request = std::string(stop_key) + "\r\nstop\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd.get(), POLLOUT, answer, interrupt)) return false;
    } else {
      return false;
    }
  }
  std::string received;
  char buffer[256];
  while (received.size() < 4096) {
    if (!wait_for(fd.get(), POLLIN, answer, interrupt)) return false;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(received.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line == "Stopped") return true;
    }
  }
  std::string_view rest(received);
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return rest.ends_with("Stopped") && (rest.size() == 7 || rest[rest.size() - 8] == '\n');
}

}  // namespace velmora::commands
