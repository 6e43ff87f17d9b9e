#pragma once
// The APD access token: fetched from an operator-configured compatibility token endpoint, or
// read from the APD Portal, and checked by one parser. A token lives in memory only; every
// failure here is a fixed message that never carries the URL, the body or the token.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "json/value.hpp"

namespace velmora::apd::access_key {

// One token; a secret, handed on and never written anywhere.
struct ApdAccessKey {
  std::string value;
  bool operator==(const ApdAccessKey&) const = default;
};

inline constexpr std::size_t kResponseLimit = 65'536;
inline constexpr std::size_t kTokenLimit = 16'384;

class ApdAccessKeyFetcher {
 public:
  virtual ~ApdAccessKeyFetcher() = default;
  // One GET of the endpoint; blocks for at most the request's 20 s.
  virtual Result<ApdAccessKey> fetch(std::string_view url) = 0;
};

// The default fetcher: fetch_access_key.
class HttpApdAccessKeyFetcher final : public ApdAccessKeyFetcher {
 public:
  Result<ApdAccessKey> fetch(std::string_view url) override;
};

// The serialised URL when it may be fetched: https to any host, http only to a literal loopback
// address (127.x.y.z or [::1]), no credentials, query, fragment or empty host. Else none.
std::optional<std::string> normalize_explicit_key_url(std::string_view text);

// One GET (connect 5 s, whole request 20 s, no redirect, no proxy, certificates checked), a body
// of at most 65,536 bytes, parsed by parse_access_key_response.
Result<ApdAccessKey> fetch_access_key(std::string_view url);

// A plain-text or JSON token answer. The texts of the failures are the fixed messages of the
// fetch ("APD access key response content type is not supported", ...).
Result<ApdAccessKey> parse_access_key_response(std::optional<std::string_view> content_type, std::string_view body);

// The token after trimming and an optional "bearer " prefix, refused when empty, structured,
// above 16,384 bytes or holding white space or control characters.
Result<ApdAccessKey> normalized_token(std::string_view candidate);

// Whether the text looks like markup, script or structured data rather than a bare token.
bool looks_like_structured_payload(std::string_view text);

// Object members at any depth whose name is one of the token field names, whatever their value.
std::size_t count_json_token_fields(const json::Value& value);

}  // namespace velmora::apd::access_key
