/*
 * Speaks HTTP/1.1 directly over a TCP socket. A RawConnection connects in its constructor, send()
 * writes the caller's bytes, and read_response() gathers input in buffer_ and cuts one response
 * off its front. Bytes beyond that response stay buffered, so repeated calls return pipelined
 * answers in order. closed_cleanly() reads the socket itself and drops what arrives, so it belongs
 * after the last expected response.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "text/text.hpp"

namespace velmora::testing {

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

RawConnection::RawConnection(const std::string& ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  int rc = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // EXPECT marks the test as failed but lets the constructor finish.
  EXPECT_EQ(rc, 0) << std::strerror(errno);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the test
    // process. The kernel may take only part of the bytes, so the loop drops what was sent and
    // goes on.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

namespace {

// Reads more bytes within the deadline: the count, 0 at EOF, -1 on error or time-out.
long read_more(int fd, std::string& buffer, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // poll() would wait forever on a negative time-out, so a passed deadline returns first.
  if (left.count() <= 0) return -1;
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return -1;
  char chunk[16384];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got < 0) return -1;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return got;
}

}  // namespace

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds limit) {
  // One deadline covers the headers, the body and any interim answers together.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t header_end = std::string::npos;
  for (;;) {
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (read_more(fd_, buffer_, until) <= 0) return std::nullopt;
    }
    RawResponse response;
    const std::string head = buffer_.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters: 9 up to the status, then its 3 digits.
    if (status_line.size() < 12) return std::nullopt;
    response.status = std::stoi(status_line.substr(9, 3));
    // line_end stands at the CRLF before the next header. The head was cut before the blank line,
    // so its last header has no CRLF of its own: next is npos, the rest is taken and the loop
    // ends.
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line =
          head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        response.headers.emplace_back(line.substr(0, colon), std::string(text::trim(line.substr(colon + 1))));
      }
      line_end = next;
    }
    buffer_.erase(0, header_end + 4);
    if (response.status == 100) continue;  // interim answer
    // Without a Content-Length the body counts as empty, and any bytes after the head stay for the
    // next call.
    std::size_t length = 0;
    if (auto value = response.header("Content-Length")) length = std::stoul(*value);
    // Part or all of the body may have arrived with the headers, so only the shortfall is read.
    while (buffer_.size() < length) {
      if (read_more(fd_, buffer_, until) <= 0) return std::nullopt;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }
}

bool RawConnection::closed_cleanly(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means an orderly end of stream; a reset shows up as a negative result.
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

// The connection closes on return, so bytes after the first response are lost.
std::optional<RawResponse> raw_request(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  RawConnection connection("127.0.0.1", port);
  if (!connection.send(bytes)) return std::nullopt;
  return connection.read_response(limit);
}

std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // A POST states its length even when empty, as "Content-Length: 0"; other methods do so only
  // with a body.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace velmora::testing
