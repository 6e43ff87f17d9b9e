/*
 * Splits the text of an absolute URL into its parts without decoding or changing them. Url::parse
 * first checks every character and percent escape, so that the later steps only need to look for
 * separators. It then cuts off the scheme at the front, the fragment and the query at the back,
 * and the authority after "//"; what remains is the path. The order of these cuts decides which
 * part a repeated separator belongs to. Any failed check gives none, never a partly filled Url.
 */
#include "support/url.hpp"

#include <cctype>

#include "text/hex.hpp"

namespace velmora::mac {

namespace {

bool isAllowed(char c) {
  // The cast is needed because isalnum is undefined for the negative values a plain char may have.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':  // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':  // sub-delims
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

bool isWellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isAllowed(text[i])) return false;
    // Two hex digits have to follow: in "a%2" the sign is at 1, and 1 + 2 reaches the size 3, so
    // the text is refused.
    if (text[i] == '%' &&
        (i + 2 >= text.size() || !text::is_ascii_hex_digit(text[i + 1]) || !text::is_ascii_hex_digit(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view s) {
  // The first character has to be a letter: "svn+ssh" is a scheme, "1a" is not.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (!isWellFormed(text)) return std::nullopt;
  const auto colon = text.find(':');
  // The first colon may belong to a later part, as in "a/b:c"; "a/b" then fails as a scheme
  // because of its "/".
  if (colon == std::string_view::npos || !isScheme(text.substr(0, colon))) return std::nullopt;
  Url url;
  url.absoluteString = std::string(text);
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment goes first because it may contain "?": "x:p#a?b" has the fragment "a?b" and no
  // query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Without "//" there is no authority: "mailto:a@b" keeps "a@b" as its path and has neither user
  // nor host.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates the host, while the first colon before it separates the password:
    // "u:p:q@h" gives "u", "p:q" and "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      const auto split = info.find(':');
      url.user = std::string(info.substr(0, split));
      if (split != std::string_view::npos) url.password = std::string(info.substr(split + 1));
      authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:80" gives the host "::1" and port 80.
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host = std::string(authority.substr(1, close - 1));
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) return std::nullopt;
      if (!after.empty()) portText = after.substr(1);
    } else {
      const auto split = authority.find(':');
      const std::string_view host = authority.substr(0, split);
      if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      url.host = std::string(host);
      if (split != std::string_view::npos) portText = authority.substr(split + 1);
    }
    if (!portText.empty()) {
      std::uint32_t port = 0;
      for (const char c : portText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `port` never exceeds 655359 and cannot overflow, however
        // many digits follow.
        if (port > 65535) return std::nullopt;
      }
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace velmora::mac
