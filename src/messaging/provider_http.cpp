/*
 * Holds the settings, address and header rules for posting notifications to providers. The
 * settings made by secure_provider_http_client are what post takes, and post opens an exchange
 * from them on each call. relay_origin reduces a URL to a bare origin or refuses it, and
 * bounded_retry_after_millis turns a response header into a capped delay without waiting itself.
 * The parsing helpers return nothing on malformed input, never a partial value.
 */
#include "messaging/provider_http.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/calendar.hpp"
#include "platform/libcurl.hpp"
#include "text/text.hpp"
#include "url/loopback.hpp"

namespace velmora::messaging {
namespace {

// One part of a parsed URL, or nothing when the URL lacks it.
std::optional<std::string> url_part(const platform::LibCurl& curl, CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // On success curl allocates the string, so it is copied and then released with curl's own free.
  if (curl.url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl.free(value);
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that the value can't wrap: 18446744073709551615 is still read,
    // one more is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t capped_millis(std::uint64_t seconds) {
  // Comparing in seconds first keeps the product from overflowing: 86,401 s returns the cap at
  // once, while 86,400 s multiplies to exactly 86,400,000 ms.
  if (seconds > kRetryAfterCapMillis / 1000) return kRetryAfterCapMillis;
  return std::min(seconds * 1000, kRetryAfterCapMillis);
}

// An IMF-fixdate as Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // Splits on runs of spaces and tabs, so repeated blanks make no empty parts.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  if (parts.size() != 6) return std::nullopt;
  // The weekday is checked for shape only, three bytes and a comma; it is not compared with the
  // date.
  if (parts[0].size() != 4 || parts[0].back() != ',') return std::nullopt;
  if (parts[5] != "GMT") return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Zero stands for "no match"; month names must have exactly this letter case.
  unsigned month = 0;
  for (unsigned m = 0; m < kMonths.size(); ++m) {
    if (parts[2] == kMonths[m]) month = m + 1;
  }
  if (month == 0) return std::nullopt;
  std::array<std::uint64_t, 3> clock{};
  std::string_view rest = parts[4];
  // The first two pieces must end at a colon and the last may hold none: "08:49" is refused at the
  // second piece, "08:49:37:00" at the third.
  for (std::size_t k = 0; k < 3; ++k) {
    const auto colon = rest.find(':');
    const std::string_view piece = k < 2 ? rest.substr(0, colon) : rest;
    if (k < 2 && colon == std::string_view::npos) return std::nullopt;
    if (k == 2 && piece.find(':') != std::string_view::npos) return std::nullopt;
    const auto number = parse_decimal(piece);
    if (!number) return std::nullopt;
    clock[k] = *number;
    if (k < 2) rest = rest.substr(colon + 1);
  }
  if (clock[0] >= 24 || clock[1] >= 60 || clock[2] >= 60) return std::nullopt;
  const auto year = parse_decimal(parts[3]);
  const auto day = parse_decimal(parts[1]);
  // The tests run left to right, so the year is bounded before it is cast to a signed number, and
  // month is already known to be 1 to 12 when the month's length is looked up.
  if (!year || !day || *year > 9999 || *day < 1 ||
      *day > platform::days_in_month(static_cast<std::int64_t>(*year), month)) {
    return std::nullopt;
  }
  const std::int64_t days =
      platform::days_from_civil(static_cast<std::int64_t>(*year), month, static_cast<unsigned>(*day));
  // "Fri, 02 Jan 1970 00:00:10 GMT" is one day, 86,400, plus 10 seconds of clock time: 86,410.
  return days * 86'400 + static_cast<std::int64_t>(clock[0] * 3600 + clock[1] * 60 + clock[2]);
}

}  // namespace

Result<HttpClient> secure_provider_http_client() {
  http::ClientSettings settings{
      .connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(10), .keep_cookies = false};
  // Tried here so that a failed set-up is reported when the client is made rather than at the
  // first post.
  if (!http::client_available(settings)) {
    return VelmoraError::message("notification provider client initialization failed");
  }
  return std::make_shared<const http::ClientSettings>(settings);
}

std::optional<std::string> relay_origin(std::string_view url) {
  const auto library = platform::libcurl();
  if (!library) return std::nullopt;
  const platform::LibCurl& curl = **library;
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> parsed(curl.url(), curl.url_cleanup);
  if (!parsed) return std::nullopt;
  // curl needs a null-terminated string, which a string_view does not promise, hence the copy.
  const std::string text(url);
  // The flag lets curl parse schemes it can't transfer; the scheme tests further down decide which
  // are accepted.
  if (curl.url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (url_part(curl, parsed.get(), CURLUPART_USER) || url_part(curl, parsed.get(), CURLUPART_PASSWORD))
    return std::nullopt;
  if (url_part(curl, parsed.get(), CURLUPART_QUERY) || url_part(curl, parsed.get(), CURLUPART_FRAGMENT))
    return std::nullopt;
  const auto path = url_part(curl, parsed.get(), CURLUPART_PATH);
  if (path && *path != "/") return std::nullopt;
  const auto scheme = url_part(curl, parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(curl, parsed.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  const std::string lower_scheme = text::ascii_lower(*scheme);
  const std::string lower_host = text::ascii_lower(*host);
  // With this flag curl fills in the scheme's default port when the URL names none, so implicit
  // and explicit ports are compared alike.
  const auto port_text = url_part(curl, parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port_text) return std::nullopt;
  const auto port = parse_decimal(*port_text);
  if (!port) return std::nullopt;
  // Over plain http the production host skips this branch and is then refused by the loopback
  // test.
  if (lower_scheme == "https" && lower_host == kProductionRelayHost) {
    if (*port != 443) return std::nullopt;
    return std::string(kProductionRelayOrigin);
  }
  if (lower_scheme != "http" && lower_scheme != "https") return std::nullopt;
  if (!url::is_loopback_host(lower_host, false)) return std::nullopt;
  const std::uint64_t default_port = lower_scheme == "https" ? 443 : 80;
  if (*port == default_port) return fmt::format("{}://{}", lower_scheme, lower_host);
  return fmt::format("{}://{}:{}", lower_scheme, lower_host, *port);
}

Result<std::string> normalize_required_value(const std::optional<std::string>& value, std::string_view missing,
                                             std::string_view empty) {
  if (!value) return VelmoraError::message(std::string(missing));
  const std::string_view trimmed = text::trim(*value);
  // A value of white space alone counts as empty, not as missing, so it gets the second message.
  if (trimmed.empty()) return VelmoraError::message(std::string(empty));
  return std::string(trimmed);
}

std::optional<std::uint64_t> bounded_retry_after_millis(const std::vector<http::Header>& headers,
                                                        std::optional<std::int64_t> now_unix_seconds) {
  const std::string* header = http::find_header(headers, "retry-after");
  if (header == nullptr) return std::nullopt;
  // Checked before trimming, so a line feed at either end refuses the header instead of being
  // trimmed away.
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  const std::string_view value = text::trim(*header);
  // Seconds are tried first, "120" giving 120,000 ms; a date gets past this because parse_decimal
  // refuses its letters.
  if (const auto seconds = parse_decimal(value)) return capped_millis(*seconds);
  const auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  std::int64_t now = 0;
  if (now_unix_seconds) {
    now = *now_unix_seconds;
  } else {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::nullopt;
    now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  }
  if (now < 0) return std::nullopt;
  if (*date <= now) return 0;
  // Positive here because of the return above, so the unsigned cast keeps its value. A date of
  // 86,410 with now at 86,400 leaves 10 s, or 10,000 ms.
  return capped_millis(static_cast<std::uint64_t>(*date - now));
}

std::vector<http::Header> json_headers(std::vector<http::Header> more) {
  // The given headers follow in their order with no check for duplicates, so a second content-type
  // would be kept as well.
  std::vector<http::Header> headers{{"content-type", "application/json"}};
  for (auto& header : more) headers.push_back(std::move(header));
  return headers;
}

std::expected<http::Response, http::TransferFailure> post(const HttpClient& client, std::string url,
                                                          std::vector<http::Header> headers, std::string body,
                                                          std::size_t body_limit) {
  auto exchange = http::Exchange::open(*client);
  // A failure to open the exchange uses the same error type as a failed transfer, so callers have
  // one error path.
  if (!exchange) return std::unexpected(exchange.error());
  const http::Request request{
      .method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)};
  return exchange->perform(request, body_limit);
}

}  // namespace velmora::messaging
