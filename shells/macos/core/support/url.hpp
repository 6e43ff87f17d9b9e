#pragma once
// One small reader of absolute URLs (RFC 3986 generic syntax) for the addresses the engine reports
// and the settings the app reads: its parts as written, nothing resolved or normalized. Text that
// is not a well-formed absolute URL (no scheme, a space or other character that must be escaped,
// a bad percent escape, a port that is not a 16-bit number) is none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct Url {
  std::string absoluteString;  // the text as given
  std::string scheme;
  std::optional<std::string> user;  // present whenever the authority holds "@"
  std::optional<std::string> password;
  std::optional<std::string> host;  // an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<Url> parse(std::string_view text);
  // Two URLs are equal when their texts are.
  bool operator==(const Url& other) const { return absoluteString == other.absoluteString; }
};

}  // namespace velmora::mac
