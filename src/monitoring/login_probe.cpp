#include "monitoring/login_probe.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "monitoring/event_details.hpp"
#include "platform/libcurl.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

// Only called where a URL handle exists, so the library is loaded.
const platform::LibCurl& loaded_curl() { return **platform::libcurl(); }

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { loaded_curl().url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  const auto& curl = loaded_curl();
  if (curl.url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl.free(value);
  return out;
}

Result<ProbeUrl> read_url(CURLU* url) {
  ProbeUrl parsed;
  auto text = url_part(url, CURLUPART_URL);
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // libcurl renders the port as the decimal it has already checked.
  const auto port_number = port ? text::parse_decimal<std::uint16_t>(*port) : std::nullopt;
  if (!text || !scheme || !port_number) return VelmoraError::message("URL cannot be rendered");
  parsed.text = std::move(*text);
  parsed.scheme = text::ascii_lower(*scheme);
  parsed.host = url_part(url, CURLUPART_HOST);
  if (parsed.host) parsed.host = text::ascii_lower(*parsed.host);
  parsed.port = *port_number;
  parsed.path = url_part(url, CURLUPART_PATH).value_or("/");
  parsed.query = url_part(url, CURLUPART_QUERY);
  parsed.has_user = url_part(url, CURLUPART_USER).has_value();
  parsed.has_password = url_part(url, CURLUPART_PASSWORD).has_value();
  return parsed;
}

Result<UrlHandle> url_handle(std::string_view text) {
  const auto* curl = TRY(platform::libcurl());
  UrlHandle url(curl->url());
  if (!url) return VelmoraError::message("out of memory");
  const std::string owned(text);
  if (const auto rc = curl->url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
    return VelmoraError::message(curl->url_strerror(rc));
  }
  return url;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return text::lossy_utf8(out);
}

bool query_names_credentials(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto key = text::ascii_lower(form_decode(pair.substr(0, pair.find('='))));
    if (key == "username" || key == "password" || key == "loginpassword" || key == "loginname") return true;
  }
  return false;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_ascii_token(std::string_view text, std::string_view token) {
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start && text.substr(start, i - start) == token) return true;
  }
  return false;
}

std::optional<std::string_view> quoted_after(std::string_view tag, std::string_view opener, char quote) {
  const auto at = tag.find(opener);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + opener.size();
  const auto end = tag.find(quote, start);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(start, end - start);
}

}  // namespace

LoginProbeCredentials login_probe_credentials() {
  LoginProbeCredentials credentials{std::string(kFallbackLoginName), std::string(kFallbackLoginPassword)};
  if (const char* user = std::getenv("ZEDORIZID_SERVER_LOGIN_USER")) {
    const std::string_view value(user);
    if (text::is_valid_utf8(value) && !text::trim(value).empty()) credentials.user_name = value;
  }
  if (const char* password = std::getenv("ZEDORIZID_SERVER_LOGIN_PASSWORD")) {
    const std::string_view value(password);
    if (text::is_valid_utf8(value) && !value.empty()) credentials.password = value;
  }
  return credentials;
}

Result<ProbeUrl> parse_probe_url(std::string_view text) {
  auto url = TRY(url_handle(text));
  return read_url(url.get());
}

Result<ProbeUrl> resolve_probe_url(const ProbeUrl& base, std::string_view reference) {
  auto url = TRY(url_handle(base.text));
  const std::string owned(reference);
  const auto& curl = loaded_curl();
  if (const auto rc = curl.url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
    return VelmoraError::message(curl.url_strerror(rc));
  }
  return read_url(url.get());
}

namespace {

Result<UrlHandle> product_url_handle(std::string_view ui_url) {
  auto url = url_handle(ui_url);
  if (!url) return VelmoraError::message(fmt::format("failed to parse local Zedorizid UI URL: {}", url.error().text()));
  if (url_part(url->get(), CURLUPART_USER) || url_part(url->get(), CURLUPART_PASSWORD)) {
    return VelmoraError::message("local Zedorizid UI URL must not contain credentials");
  }
  loaded_curl().url_set(url->get(), CURLUPART_QUERY, nullptr, 0);
  loaded_curl().url_set(url->get(), CURLUPART_FRAGMENT, nullptr, 0);
  return std::move(*url);
}

}  // namespace

Result<ProbeUrl> credential_free_url(std::string_view ui_url) {
  auto url = TRY(product_url_handle(ui_url));
  return read_url(url.get());
}

Result<ProbeUrl> zedorizid_login_url(std::string_view ui_url) {
  auto url = TRY(product_url_handle(ui_url));
  const auto path = url_part(url.get(), CURLUPART_PATH).value_or("/");
  const auto trimmed = without_trailing_slashes(path);
  const auto slash = trimmed.rfind('/');
  const auto directory = slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash);
  const std::string login_path = directory.empty() ? std::string("/Login.do") : std::string(directory) + "/Login.do";
  const auto& curl = loaded_curl();
  if (const auto rc = curl.url_set(url.get(), CURLUPART_PATH, login_path.c_str(), 0); rc != CURLUE_OK) {
    return VelmoraError::message(fmt::format("failed to parse local Zedorizid UI URL: {}", curl.url_strerror(rc)));
  }
  return read_url(url.get());
}

bool url_has_same_origin_and_no_credentials(const ProbeUrl& candidate, const ProbeUrl& reference) {
  return !candidate.has_user && !candidate.has_password && candidate.scheme == reference.scheme &&
         candidate.host == reference.host && candidate.port == reference.port &&
         !query_names_credentials(candidate.query);
}

bool final_url_is_credential_free_product_url(const ProbeUrl& final_url, const ProbeUrl& product_url) {
  return url_has_same_origin_and_no_credentials(final_url, product_url) &&
         without_trailing_slashes(final_url.path) == without_trailing_slashes(product_url.path) &&
         !contains(text::ascii_lower(final_url.path), "login.do");
}

bool response_indicates_loaded_zedorizid_screen(const LoginProbeResponse& response, const ProbeUrl& product_url) {
  if (response.status < 200 || response.status > 299) return false;
  if (!final_url_is_credential_free_product_url(response.final_url, product_url)) return false;
  return zedorizid_body_indicates_loaded_screen(response.body_failed ? std::string() : text::lossy_utf8(response.body));
}

bool zedorizid_body_indicates_loaded_screen(std::string_view body_text) {
  const auto body = text::ascii_lower(body_text);
  if ((contains(body, "loginname") && contains(body, "loginpassword")) ||
      (contains(body, "name=\"username\"") && contains(body, "name=\"password\"")) || contains(body, "loginform") ||
      contains(body, "loginpanel")) {
    return false;
  }
  std::string_view rest = body;
  std::string_view skipping;  // "script" or "style" while inside one
  for (;;) {
    const auto open = rest.find('<');
    if (open == std::string_view::npos) return false;
    const auto close = rest.find('>', open + 1);
    if (close == std::string_view::npos) return false;
    const auto tag = text::trim(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
    if (!skipping.empty()) {
      if (tag.size() > skipping.size() && tag.front() == '/' && tag.substr(1).starts_with(skipping)) skipping = {};
      continue;
    }
    if (tag.starts_with("script")) {
      skipping = "script";
      continue;
    }
    if (tag.starts_with("style")) {
      skipping = "style";
      continue;
    }
    if (tag.starts_with("!") || tag.starts_with("/")) continue;
    const auto double_quoted = quoted_after(tag, "class=\"", '"');
    const auto single_quoted = quoted_after(tag, "class='", '\'');
    const bool candidate = (double_quoted && has_ascii_token(*double_quoted, "gw-screenwidget")) ||
                           (single_quoted && has_ascii_token(*single_quoted, "gw-screenwidget"));
    if (!candidate) continue;
    const bool hidden = has_ascii_token(tag, "hidden") || contains(tag, "aria-hidden=\"true\"") ||
                        contains(tag, "aria-hidden='true'") || contains(tag, "display:none") ||
                        contains(tag, "display: none") || contains(tag, "visibility:hidden") ||
                        contains(tag, "visibility: hidden");
    if (!hidden) return true;
  }
}

std::optional<std::string> login_probe_decision(const Result<bool>& result) {
  if (!result) {
    return fmt::format("the login readiness probe failed or timed out before confirmation: {}",
                       safe_monitoring_details(result.error().text()));
  }
  if (*result) return std::nullopt;
  return std::string("the login probe did not return a concrete authenticated Zedorizid Screen");
}

}  // namespace velmora::monitoring
