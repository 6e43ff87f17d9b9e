// A stand-in WebDriver driver for the tests of driver ownership and session creation, started
// through the engine's own bound launch (so it must be a plain ELF program). Usage:
//   fake_webdriver --port=N
// Listens on 127.0.0.1:N and [::1]:N and answers the W3C commands with canned values. FAKE_WEBDRIVER
// (comma-separated) changes that:
//   exit            exit at once with status 3, listening nowhere
//   ipv6-only       listen on [::1]:N only
//   wildcard6       listen on [::]:N (beyond the loopback interface) in place of [::1]:N
//   refuse=K        answer the first K New Session requests with a "session not created" error
// FAKE_WEBDRIVER_RECORD names a file that gets one line per request: "METHOD TARGET BODY".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> listeners;

void listen_on(int family, const char* address, int port, bool v6only) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::exit(4);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int flag = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(5);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(5);
  }
  if (::listen(fd, 16) != 0) std::exit(6);
  listeners.push_back(fd);
}

bool has_mode(const std::string& modes, const std::string& mode) {
  return ("," + modes + ",").find("," + mode + ",") != std::string::npos;
}

void record(const std::string& line) {
  const char* path = std::getenv("FAKE_WEBDRIVER_RECORD");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void answer(int connection, int& refusals_left) {
  std::string data;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  std::size_t length = 0;
  while (header_end == std::string::npos || data.size() < header_end + 4 + length) {
    pollfd p{connection, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = data.substr(0, header_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const auto at = head.find("content-length:"); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
    }
  }
  const std::string method = data.substr(0, data.find(' '));
  const auto start = data.find(' ') + 1;
  const std::string target = data.substr(start, data.find(' ', start) - start);
  const std::string body = data.substr(header_end + 4, length);
  record(method + " " + target + " " + body);
  int status = 200;
  std::string reply = R"({"value":null})";
  if (method == "POST" && target == "/session") {
    if (refusals_left > 0) {
      --refusals_left;
      status = 500;
      reply = R"({"value":{"error":"session not created","message":"not yet","stacktrace":""}})";
    } else {
      reply = R"({"value":{"sessionId":"fake-session","capabilities":{"browserName":"fake"}}})";
    }
  } else if (method == "GET" && target.ends_with("/url")) {
    reply = R"({"value":"about:blank"})";
  }
  const std::string response =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(reply.size()) +
      "\r\nConnection: close\r\n\r\n" + reply;
  ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
  }
  const char* env = std::getenv("FAKE_WEBDRIVER");
  const std::string modes = env != nullptr ? env : "";
  if (has_mode(modes, "exit")) return 3;
  int refusals_left = 0;
  if (const auto at = modes.find("refuse="); at != std::string::npos) refusals_left = std::atoi(modes.c_str() + at + 7);
  if (!has_mode(modes, "ipv6-only")) listen_on(AF_INET, "127.0.0.1", port, false);
  listen_on(AF_INET6, has_mode(modes, "wildcard6") ? "::" : "::1", port, true);
  for (;;) {
    std::vector<pollfd> fds;
    for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    for (const auto& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      const int connection = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection, refusals_left);
      ::close(connection);
    }
  }
}
