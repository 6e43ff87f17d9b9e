#pragma once
// The part of the WHATWG URL Standard the runtime downloads need: parsing an absolute URL,
// resolving a reference (a redirect's Location) against a base, and the pieces the download
// rules look at (scheme, credentials, host, whether a query or fragment is present).
//
// Where the Standard and RFC 3986 differ this follows the Standard: leading and trailing C0
// controls and spaces are stripped and tabs and line feeds removed anywhere; scheme and host
// are lower-cased; for the special schemes (http, https, ws, wss, ftp, file) a backslash counts
// as a slash, any run of slashes after the scheme starts the authority, and "https:path" with
// the base's own scheme is a relative reference; a default port is dropped; an empty query or
// fragment still counts as present. Internationalised host names, IPv4 number forms and the
// file scheme's drive letters are not handled: a host with a byte above ASCII fails. Pure; any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::optional<std::string> password;
  std::string host;  // lower case; empty for a URL without authority
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;  // "/" at least for a special scheme
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool has_authority = false;

  bool special() const noexcept;
  // The serialised URL ("href").
  std::string href() const;
};

// An absolute URL. Failures are message errors with the parser's own texts: "relative URL
// without a base", "empty host", "invalid port number", "invalid domain character",
// "invalid IPv6 address".
Result<Url> parse_url(std::string_view input);
// A reference resolved against `base` (absolute or relative input).
Result<Url> parse_url(std::string_view input, const Url& base);

}  // namespace velmora::url
