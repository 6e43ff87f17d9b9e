// The APD access token: endpoint URL rules, the fetch and the response parser.

#include "apd/access_key.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>

#include "http/client.hpp"
#include "json/parse.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace velmora::apd::access_key {

namespace {

constexpr std::array<std::string_view, 7> kTokenFields = {"token",       "access_token", "accessToken", "bearer_token",
                                                          "bearerToken", "dev_token",    "devToken"};

VelmoraError fail(std::string_view text) { return VelmoraError::message(std::string(text)); }

bool is_token_field(std::string_view name) {
  for (auto field : kTokenFields) {
    if (field == name) return true;
  }
  return false;
}

bool is_literal_loopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1 && std::memcmp(&address, &in6addr_loopback, 16) == 0;
  }
  const std::string text(host);
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool unsupported_token_char(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_unicode_white_space(c);
}

// The media type of a content type: before the first ";", trimmed, lower-cased.
std::string media_type(std::string_view content_type) {
  return text::ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
}

bool is_refused_media_type(std::string_view media) {
  constexpr std::array<std::string_view, 6> kRefused = {
      "text/xml", "text/html", "application/xml", "text/javascript", "application/xhtml+xml", "application/javascript"};
  for (auto refused : kRefused) {
    if (media == refused) return true;
  }
  return false;
}

bool is_json_media_type(std::string_view media) {
  return media == "application/json" || media == "text/json" || (media.size() >= 5 && media.ends_with("+json"));
}

Result<ApdAccessKey> parse_json_token(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return fail("APD access key JSON response was invalid");
  switch (document->kind()) {
    case json::Value::Kind::string:
      return normalized_token(document->string());
    case json::Value::Kind::object:
      break;
    default:
      return fail("APD access key JSON response did not contain a token");
  }
  std::size_t candidates = 0;
  const std::string* candidate = nullptr;
  for (auto field : kTokenFields) {
    const json::Value* member = document->find(field);
    if (member != nullptr && member->kind() == json::Value::Kind::string) {
      ++candidates;
      candidate = &member->string();
    }
  }
  if (count_json_token_fields(*document) != 1 || candidates != 1) {
    return fail("APD access key JSON response did not contain exactly one token field");
  }
  return normalized_token(*candidate);
}

}  // namespace

std::optional<std::string> normalize_explicit_key_url(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = url::parse_url(trimmed);
  if (!parsed) return std::nullopt;
  if (!parsed->username.empty() || parsed->password || parsed->query || parsed->fragment || parsed->host.empty()) {
    return std::nullopt;
  }
  if (parsed->scheme == "https" || (parsed->scheme == "http" && is_literal_loopback(parsed->host))) {
    return parsed->href();
  }
  return std::nullopt;
}

Result<ApdAccessKey> HttpApdAccessKeyFetcher::fetch(std::string_view url) { return fetch_access_key(url); }

Result<ApdAccessKey> fetch_access_key(std::string_view url) {
  const auto normalized = normalize_explicit_key_url(url);
  if (!normalized) return fail("APD access key URL is not allowed");
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.total_timeout = std::chrono::seconds(20);
  auto exchange = http::Exchange::open(settings);
  if (!exchange) return fail("APD access key fetch failed");
  http::Request request;
  request.url = *normalized;
  request.no_reserve = true;
  auto response = exchange->perform(request, kResponseLimit);
  if (!response) return fail("APD access key fetch failed");
  if (response->status < 200 || response->status > 299) {
    return VelmoraError::message("APD access key fetch failed with HTTP status " + std::to_string(response->status));
  }
  if (response->body_state == http::BodyState::over_limit) return fail("APD access key response was too large");
  if (response->body_state == http::BodyState::read_failed) return fail("APD access key fetch failed");
  std::optional<std::string_view> content_type;
  if (const std::string* header = response->header("Content-Type")) {
    bool visible = true;
    for (char c : *header) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) visible = false;
    }
    if (visible) content_type = *header;
  }
  return parse_access_key_response(content_type, response->body);
}

Result<ApdAccessKey> parse_access_key_response(std::optional<std::string_view> content_type, std::string_view body) {
  std::optional<std::string> media;
  if (content_type) {
    media = media_type(*content_type);
    if (is_refused_media_type(*media)) return fail("APD access key response content type is not supported");
  }
  if (!text::is_valid_utf8(body)) return fail("APD access key response was not UTF-8 text");
  if (!media || *media == "text/plain") {
    if (looks_like_structured_payload(body)) return fail("APD access key response did not contain a plain token");
    return normalized_token(body);
  }
  if (is_json_media_type(*media)) return parse_json_token(body);
  return fail("APD access key response content type is not supported");
}

Result<ApdAccessKey> normalized_token(std::string_view candidate) {
  auto token = text::trim(candidate);
  if (token.size() >= 7 && text::ascii_iequals(token.substr(0, 7), "bearer ")) token = text::trim(token.substr(7));
  if (token.empty()) return fail("APD access key response did not contain a token");
  if (looks_like_structured_payload(token)) return fail("APD access key response did not contain a plain token");
  if (token.size() > kTokenLimit) return fail("APD access key token was too large");
  for (std::size_t i = 0; i < token.size();) {
    char32_t c = 0;
    const std::size_t n = text::decode_one(token.substr(i), &c);
    if (n == 0 || unsupported_token_char(c)) {
      return fail("APD access key token contained unsupported whitespace or control characters");
    }
    i += n;
  }
  return ApdAccessKey{std::string(token)};
}

bool looks_like_structured_payload(std::string_view text) {
  const std::string lowered = text::ascii_lower(text::trim(text));
  if (lowered.empty()) return false;
  const char first = lowered.front();
  if (first == '<' || first == '[' || first == '{') return true;
  for (std::string_view marker : {"<html", "<!doctype", "<?xml", "<script", "</"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  for (std::string_view start : {"javascript:", "function(", "async function"}) {
    if (lowered.starts_with(start)) return true;
  }
  return lowered.find("=>") != std::string::npos || lowered.ends_with(';');
}

std::size_t count_json_token_fields(const json::Value& value) {
  std::size_t count = 0;
  if (value.kind() == json::Value::Kind::object) {
    for (const auto& member : value.members()) {
      if (is_token_field(member.key)) ++count;
      count += count_json_token_fields(member.value);
    }
  } else if (value.kind() == json::Value::Kind::array) {
    for (const auto& item : value.items()) count += count_json_token_fields(item);
  }
  return count;
}

}  // namespace velmora::apd::access_key
