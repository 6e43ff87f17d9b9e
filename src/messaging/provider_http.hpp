#pragma once
// What the three notification channels share on the wire: the hardened provider HTTP client,
// the relay origin rule, the required-setting rule and the reading of "retry-after".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "http/client.hpp"

namespace velmora::messaging {

// The provider HTTP client's settings: connection time-out 5 s, whole request 10 s, no
// redirects, no proxy, TLS 1.2 at least, no user agent (http/client.hpp). Shared by reference.
using HttpClient = std::shared_ptr<const http::ClientSettings>;

// The client, or the Message "notification provider client initialization failed" when no
// exchange can be opened with it.
Result<HttpClient> secure_provider_http_client();

// The production notification relay (a build setting): its host and its origin.
inline constexpr std::string_view kProductionRelayHost = "relay.velmora.app";
inline constexpr std::string_view kProductionRelayOrigin = "https://relay.velmora.app";

// The relay origin rule. The text must be an absolute URL without user name, password, query
// or fragment, with a host and the path "/" (or none). The production host over https on port
// 443 (any letter case, explicit port or not) gives kProductionRelayOrigin. Otherwise the host
// must be a literal loopback address (IPv4 127.0.0.0/8, or exactly ::1) over http or https, on
// any port: the origin is "{scheme}://{host}[:{port}]" (the port only when not the scheme's
// default, an IPv6 host in brackets). Anything else (other hosts, "localhost", IPv4-mapped
// IPv6) gives nothing.
std::optional<std::string> relay_origin(std::string_view url);

// A required setting: absent fails with `missing`; the value trimmed of Unicode white space;
// empty fails with `empty` (both Message errors).
Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty);

inline constexpr std::uint64_t kRetryAfterCapMillis = 86'400'000;

// The delay a "retry-after" header asks for, in milliseconds, at most 24 hours: the first such
// header; its bytes must be tab or 0x20-0x7E; trimmed, either decimal seconds or an IMF-fixdate
// (six parts, "GMT", a valid calendar date), whose distance from `now_unix_seconds` counts (a
// past date gives 0). Nothing for anything else. Without `now_unix_seconds`, the wall clock.
std::optional<std::uint64_t> bounded_retry_after_millis(const std::vector<http::Header>& headers,
                                                        std::optional<std::int64_t> now_unix_seconds = std::nullopt);

// The standard request headers of a JSON POST: content type, then the given ones.
std::vector<http::Header> json_headers(std::vector<http::Header> more = {});

// One POST through the client (a fresh exchange), its answer read up to `body_limit` bytes.
std::expected<http::Response, http::TransferFailure> post(const HttpClient& client, std::string url,
                                                          std::vector<http::Header> headers, std::string body,
                                                          std::size_t body_limit);

}  // namespace velmora::messaging
