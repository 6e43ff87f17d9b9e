#pragma once
// A bare HTTP/1.1 client over a loopback socket, for tests that must send exactly the bytes they
// choose (slow headers, oversized bodies, pipelined requests) and see exactly what comes back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header with this name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  // Connects to ip:port (fails the test on error).
  RawConnection(const std::string& ip, std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends the bytes; false when the peer has closed or reset.
  bool send(std::string_view bytes);
  // Reads one whole response (by Content-Length); nothing when the connection ended or the
  // deadline passed first.
  std::optional<RawResponse> read_response(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // True when the peer closed the connection (EOF) within the limit, without a reset.
  bool closed_cleanly(std::chrono::milliseconds limit = std::chrono::seconds(15));
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One request on a new connection: the response, or nothing.
std::optional<RawResponse> raw_request(std::uint16_t port, std::string_view bytes,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15));

// "{method} {target} HTTP/1.1" with Host, the headers and a Content-Length for the body.
std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

}  // namespace velmora::testing
