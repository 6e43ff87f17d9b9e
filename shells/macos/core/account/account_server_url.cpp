/*
 * Reduces server text to a bare origin, or says why it cannot be one. The parts are tested in a
 * fixed order, which decides the error reported when several are wrong, and the origin is then
 * rebuilt from scheme, host and port alone and parsed again. The result is therefore a Url whose
 * text callers can compare directly with another normalised origin.
 */
#include "account/account_server_url.hpp"

#include "text/text.hpp"

namespace velmora::mac {

std::string description(AccountServerURLError error) {
  switch (error) {
    case AccountServerURLError::emptyServerURL:
      return "Account server URL is required.";
    case AccountServerURLError::malformedServerURL:
      return "Account server URL is invalid.";
    case AccountServerURLError::insecureServerURL:
      return "Account server URL must use HTTPS unless it is localhost.";
  }
  return "Account server URL is invalid.";
}

std::expected<Url, AccountServerURLError> AccountServerURL::normalizedBaseURL(std::string_view serverURL) {
  using enum AccountServerURLError;
  const std::string_view trimmed = text::trim(serverURL);
  if (trimmed.empty()) return std::unexpected(emptyServerURL);
  const auto url = Url::parse(trimmed);
  if (!url || url->scheme.empty()) return std::unexpected(malformedServerURL);
  const std::string scheme = text::ascii_lower(url->scheme);
  if (!url->host || url->host->empty()) return std::unexpected(malformedServerURL);
  const std::string host = text::ascii_lower(*url->host);
  if (url->user || url->password || url->query || url->fragment) return std::unexpected(malformedServerURL);
  if (url->path.find_first_not_of('/') != std::string::npos) return std::unexpected(malformedServerURL);
  if (scheme != "https" && scheme != "http") return std::unexpected(malformedServerURL);
  // Runs after the scheme test, so plain http is the only scheme left to restrict; isLoopbackHost
  // needs the lower-cased host.
  if (scheme == "http" && !isLoopbackHost(host)) return std::unexpected(insecureServerURL);
  std::string origin = scheme + "://";
  origin += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  auto rebuilt = Url::parse(origin);
  if (!rebuilt) return std::unexpected(malformedServerURL);
  return *rebuilt;
}

bool AccountServerURL::isLoopbackHost(std::string_view host) {
  const auto first = host.find_first_not_of("[]");
  if (first == std::string_view::npos) return false;
  host = host.substr(first, host.find_last_not_of("[]") - first + 1);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool AccountServerURL::hasSameOrigin(const Url& a, const Url& b) {
  if (text::ascii_lower(a.scheme) != text::ascii_lower(b.scheme)) return false;
  if (a.host.has_value() != b.host.has_value()) return false;
  if (a.host && text::ascii_lower(*a.host) != text::ascii_lower(*b.host)) return false;
  return a.port == b.port;
}

}  // namespace velmora::mac
