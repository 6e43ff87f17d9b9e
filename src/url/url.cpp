#include "url/url.hpp"

#include <array>
#include <charconv>
#include <vector>

namespace velmora::url {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

std::optional<int> special_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecial) {
    if (name == scheme) return port;
  }
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing C0 controls and spaces go; tabs and line feeds go everywhere.
std::string clean(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The scheme and the rest after ":", when the input starts with one.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') {
      std::string scheme;
      for (char d : s.substr(0, i)) scheme.push_back(lower(d));
      return std::pair{scheme, s.substr(i + 1)};
    }
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

void percent_encode_into(std::string& out, std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || extra.find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return VelmoraError::message("empty host");
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 4) return VelmoraError::message("invalid IPv6 address");
    std::string host = "[";
    for (char c : raw.substr(1, raw.size() - 2)) {
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) {
        return VelmoraError::message("invalid IPv6 address");
      }
      host.push_back(lower(c));
    }
    return host + "]";
  }
  std::string host;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    if (u < 0x20 || u >= 0x7F || kForbidden.find(c) != std::string_view::npos) {
      return VelmoraError::message("invalid domain character");
    }
    host.push_back(lower(c));
  }
  return host;
}

// Splits "path?query#fragment" (the path may be empty) into the URL.
void set_tail(Url& url, std::string_view tail) {
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) {
    std::string fragment;
    percent_encode_into(fragment, tail.substr(hash + 1), "\"<>`");
    url.fragment = std::move(fragment);
    tail = tail.substr(0, hash);
  }
  if (const auto question = tail.find('?'); question != std::string_view::npos) {
    std::string query;
    percent_encode_into(query, tail.substr(question + 1), url.special() ? "\"#<>'" : "\"#<>");
    url.query = std::move(query);
    tail = tail.substr(0, question);
  }
  std::string path;
  for (char c : tail) path.push_back(c == '\\' && url.special() ? '/' : c);
  url.path.clear();
  percent_encode_into(url.path, path, "\"#<>?`{}");
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string lowered;
  for (char c : s) lowered.push_back(lower(c));
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Dot segments removed as the Standard's path state does.
std::string normalize_path(std::string_view path, bool special) {
  if (path.empty()) return special ? "/" : "";
  std::vector<std::string_view> segments;
  std::size_t start = path.front() == '/' ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back("");
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back("");
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? "/" : out;
}

// "//authority/path..." after the scheme, slashes already skipped.
Result<Url> parse_authority_and_rest(std::string scheme, std::string_view rest) {
  Url url;
  url.scheme = std::move(scheme);
  url.has_authority = true;
  const bool special = url.special();
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    percent_encode_into(url.username, userinfo.substr(0, colon), "\"#<>?`{}/:;=@[\\]^|");
    if (colon != std::string_view::npos) {
      std::string password;
      percent_encode_into(password, userinfo.substr(colon + 1), "\"#<>?`{}/:;=@[\\]^|");
      url.password = std::move(password);
    }
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  const auto bracket = authority.rfind(']');
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (special && host_text.empty()) return VelmoraError::message("empty host");
  if (!host_text.empty()) url.host = TRY(parse_host(host_text));
  if (port_text && !port_text->empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    if (ec != std::errc() || ptr != port_text->data() + port_text->size() || value > 65535) {
      return VelmoraError::message("invalid port number");
    }
    if (const auto fallback = special_port(url.scheme); !fallback || static_cast<int>(value) != *fallback) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  set_tail(url, rest.substr(end));
  url.path = normalize_path(url.path, special);
  return url;
}

std::string_view skip_slashes(std::string_view s, bool special) {
  std::size_t i = 0;
  while (i < s.size() && is_slash(s[i], special)) ++i;
  return s.substr(i);
}

}  // namespace

bool Url::special() const noexcept { return special_port(scheme).has_value(); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  const std::string input = clean(raw);
  auto split = split_scheme(input);
  if (!split) return VelmoraError::message("relative URL without a base");
  auto [scheme, rest] = std::move(*split);
  if (special_port(scheme)) return parse_authority_and_rest(std::move(scheme), skip_slashes(rest, true));
  if (rest.starts_with("//")) return parse_authority_and_rest(std::move(scheme), rest.substr(2));
  Url url;  // an opaque or path-only URL
  url.scheme = std::move(scheme);
  set_tail(url, rest);
  return url;
}

Result<Url> parse_url(std::string_view raw, const Url& base) {
  const std::string input = clean(raw);
  std::string_view rest = input;
  if (auto split = split_scheme(input)) {
    // "https:path" with the base's own special scheme is relative; any other scheme is absolute.
    if (split->first != base.scheme || !base.special()) return parse_url(input);
    rest = split->second;
    if (rest.size() >= 1 && is_slash(rest[0], true)) return parse_url(input);
  }
  const bool special = base.special();
  if (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)) {
    return parse_authority_and_rest(base.scheme, special ? skip_slashes(rest, true) : rest.substr(2));
  }
  Url url = base;
  url.fragment.reset();
  if (rest.empty()) return url;
  if (rest.front() == '#') {
    set_tail(url, std::string(url.path) + (url.query ? "?" + *url.query : std::string()) + std::string(rest));
    url.path = base.path;
    url.query = base.query;
    return url;
  }
  if (rest.front() == '?') {
    url.query.reset();
    set_tail(url, std::string(rest));
    url.path = base.path;
    return url;
  }
  url.query.reset();
  if (is_slash(rest.front(), special)) {
    set_tail(url, rest);
  } else {
    const auto slash = base.path.rfind('/');
    const std::string directory = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    set_tail(url, directory + std::string(rest));
  }
  url.path = normalize_path(url.path, special);
  return url;
}

}  // namespace velmora::url
