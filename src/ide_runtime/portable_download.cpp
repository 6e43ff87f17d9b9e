/*
 * Fetches a runtime archive into memory and compares its digest with the one its artifact names. A
 * download checks the URL, clamps the byte limit and enters a loop that sends one request per hop
 * over a single exchange until a response is neither a redirect nor an HTTP error. Each body
 * callback feeds the progress throttle, whose state spans the whole chain, while the wrapped
 * interrupt can stop a transfer. The digest check is a separate step that the caller runs on the
 * returned bytes.
 */
#include "ide_runtime/portable_download.hpp"

#include <chrono>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "digest/sha512.hpp"
#include "http/client.hpp"
#include "ide_runtime/portable_allowlist.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/portable_state.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace velmora::ide_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Phase = PortableRuntimeInstallPhase;

// Also paces the cancel checkpoint below, so a change here affects more than the progress lines.
constexpr auto kMinInterval = std::chrono::milliseconds(100);
constexpr auto kMaxInterval = std::chrono::seconds(1);
constexpr std::uint64_t kByteStep = 1'048'576;
constexpr const char* kDownloading = "Downloading runtime";

// The throttle of one download's progress lines.
struct ProgressThrottle {
  const std::string* name = nullptr;
  std::optional<std::uint64_t> total;
  Clock::time_point last_time = Clock::now();
  std::uint64_t last_bytes = 0;
  std::optional<std::uint8_t> last_percent;
  bool started = false;

  // Runs for each body callback and once more after the transfer, so the flag keeps the opening
  // zero-byte line to one. The later call covers a response whose body never triggered a callback.
  // The total is fixed by the first call.
  void start(std::optional<std::uint64_t> declared) {
    if (started) return;
    started = true;
    total = declared;
    last_time = Clock::now();
    if (name != nullptr) emit_portable_runtime_progress(Phase::downloading, kDownloading, *name, 0, total);
  }

  void chunk(std::uint64_t received) {
    if (name == nullptr) return;
    const auto now = Clock::now();
    const auto percent = portable_runtime_progress_percent(received, total);
    const auto elapsed = now - last_time;
    // A line is due after a full second in any case, or after 100 ms if the count grew by 1 MiB or
    // the percentage changed. With 5 MiB more after 50 ms nothing is sent; with 2 MiB more after
    // 300 ms a line goes out; with 10 KiB more and the same percentage it waits for the second to
    // pass.
    const bool due = elapsed >= kMaxInterval ||
                     (elapsed >= kMinInterval && (received >= last_bytes + kByteStep || percent != last_percent));
    if (!due) return;
    emit_portable_runtime_progress(Phase::downloading, kDownloading, *name, received, total);
    last_time = now;
    last_bytes = received;
    last_percent = percent;
  }

  // Reports the final count if the throttle held it back. When the length was never announced, the
  // received size stands in as the total, so the last line shows a complete download.
  void finish(std::uint64_t received) {
    if (name == nullptr || received == last_bytes) return;
    emit_portable_runtime_progress(Phase::downloading, kDownloading, *name, received, total ? total : received);
  }
};

// Accepts tab and printable ASCII. A Location value with other bytes is handled like a missing
// header.
bool location_usable(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

VelmoraError http_error(std::string text) { return HttpError{std::move(text)}; }

// Takes digits only after trimming: "12, 12" makes the length unknown, not 12.
std::optional<std::uint64_t> declared_length(const http::Response& response) {
  const std::string* value = response.header("Content-Length");
  if (value == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text::trim(*value)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

Result<std::string> download_runtime_artifact(std::string_view url, std::optional<std::uint64_t> max_bytes,
                                              const std::optional<std::string>& progress_name,
                                              const RuntimeDownloadOptions& options) {
  TRY(validate_runtime_artifact_url(url));
  // A caller's limit can lower the ceiling but not raise it.
  const std::uint64_t limit =
      max_bytes ? std::min(*max_bytes, kPortableRuntimeArchiveCeiling) : kPortableRuntimeArchiveCeiling;
  return get_runtime_artifact_response(url, limit, progress_name, options);
}

Result<std::string> get_runtime_artifact_response(std::string_view url, std::uint64_t limit,
                                                  const std::optional<std::string>& progress_name,
                                                  const RuntimeDownloadOptions& options, bool check_first_url) {
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  // A large archive may take as long as it needs; the low-speed pair below is what ends a stalled
  // transfer.
  settings.unbounded_total = true;
  settings.low_speed_bytes = 1024;
  settings.low_speed_time = std::chrono::seconds(60);
  settings.ca_file = options.ca_file;
  settings.connect_to = options.connect_to;
  auto exchange = http::Exchange::open(settings);
  if (!exchange) return http_error(exchange.error().text);

  auto current = url::parse_url(url);
  if (!current) return VelmoraError::message("invalid runtime URL: " + current.error().text());
  // The cancel marker is looked at every 100 ms, however the client slices its waits.
  rt::Interrupt interrupt = options.interrupt;
  if (options.interrupt.checkpoint) {
    // The first call asks at once because next starts at the current time. Calls that come sooner
    // than 100 ms after the last real check answer false, so a cancel is seen late by at most that
    // interval plus the client's own wait.
    interrupt.checkpoint = [check = options.interrupt.checkpoint, next = Clock::now()]() mutable {
      const auto now = Clock::now();
      if (now < next) return false;
      next = now + kMinInterval;
      return check();
    };
  }
  ProgressThrottle progress;
  if (progress_name) progress.name = &*progress_name;

  for (std::size_t requests = 0;; ++requests) {
    // Counts requests, not redirects: the first request and seven redirects may be followed, and a
    // redirect in the eighth response ends here.
    if (requests == kRuntimeRedirectRequestLimit) {
      return VelmoraError::message("runtime artifact download exceeded redirect limit");
    }
    const std::string href = current->href();
    if (requests > 0 || check_first_url) TRY(validate_runtime_download_url(href));
    http::Request request;
    request.url = href;
    request.skip_redirect_body = true;
    request.on_body = [&](std::uint64_t received, std::optional<std::uint64_t> declared) {
      progress.start(declared);
      progress.chunk(received);
    };
    auto response = exchange->perform(request, static_cast<std::size_t>(limit), rt::Deadline::never(), interrupt);
    if (!response) {
      // A stop gets its own message instead of being reported as an HTTP failure.
      if (response.error().kind == http::TransferFailure::Kind::stopped) {
        return VelmoraError::message("portable runtime install was cancelled");
      }
      return http_error(response.error().text);
    }
    if (response->status >= 300 && response->status <= 399) {
      const std::string* location = response->header("Location");
      if (location == nullptr || !location_usable(*location)) {
        return VelmoraError::message("runtime artifact redirect did not include a Location header");
      }
      auto next = url::parse_url(*location, *current);
      if (!next) return VelmoraError::message("invalid runtime redirect URL: " + next.error().text());
      // The resolved target is checked before it becomes current, so a refused hop is never
      // requested. A relative Location is resolved against the URL that sent it.
      TRY(validate_runtime_download_url(next->href()));
      current = std::move(next);
      continue;
    }
    if (response->status >= 400 && response->status <= 599) {
      return http_error(fmt::format("HTTP status {} for url ({})", http::status_text(response->status), href));
    }
    if (requests > 0 || check_first_url) TRY(validate_runtime_download_url(href));
    if (response->body_state == http::BodyState::over_limit) {
      // Tells an announced excess from one found while reading. With a limit of 1000, a header of
      // 5000 yields the message with both numbers; with no usable header only the limit can be
      // named.
      if (const auto declared = declared_length(*response); declared && *declared > limit) {
        return VelmoraError::message(
            fmt::format("runtime artifact is {} bytes, above the {} byte limit", *declared, limit));
      }
      return VelmoraError::message(fmt::format("runtime artifact download exceeded {} bytes", limit));
    }
    if (response->body_state == http::BodyState::read_failed) {
      return http_error(fmt::format("error decoding response body from {}", href));
    }
    progress.start(declared_length(*response));
    progress.finish(response->body.size());
    return std::move(response->body);
  }
}

Result<RuntimeChecksumVerification> verify_runtime_artifact_checksum(std::string_view bytes,
                                                                     const PortableRuntimeArtifact& artifact) {
  TRY(validate_runtime_artifact_checksums(artifact));
  // A non-blank sha512 decides alone, and the sha256 is then not compared. Both branches normalize
  // the expected text first so that it can be compared with the computed hex as a plain string.
  if (artifact.sha512 && !text::trim(*artifact.sha512).empty()) {
    const std::string expected = TRY(normalize_sha512(*artifact.sha512));
    const std::string actual = digest::sha512_hex(bytes);
    if (actual != expected) {
      return VelmoraError::message(
          fmt::format("downloaded runtime sha512 mismatch: expected {}, got {}", expected, actual));
    }
    return RuntimeChecksumVerification{"sha512", expected};
  }
  const std::string expected = TRY(normalize_sha256(artifact.sha256));
  const std::string actual = digest::sha256_hex(bytes);
  if (actual != expected) {
    return VelmoraError::message(fmt::format("downloaded runtime checksum mismatch: expected {}, got {}", expected, actual));
  }
  return RuntimeChecksumVerification{"sha256", expected};
}

}  // namespace velmora::ide_runtime
