/*
 * Makes event text fit to send by replacing secrets and home or drive paths and by cutting to a
 * number of characters, and turns clock times into milliseconds. safe_monitoring_details runs its
 * replacements in a fixed order, each on the output of the one before. The current home is matched
 * by hand, because its value comes from the environment at each call; the fixed path forms use
 * regular expressions compiled once, on first use.
 */
#include "monitoring/event_details.hpp"

#include <cstdlib>
#include <optional>

#include <re2/re2.h>

#include "messaging/redaction.hpp"
#include "messaging/unicode_classes.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {

namespace {

constexpr std::string_view kRedactedPath = "[redacted-path]";

// The regular expression form of is_path_character. Change both together, or a path would end at
// different places depending on which replacement finds it.
std::string path_characters() { return std::string("[^") + std::string(messaging::kWhiteSpaceClass) + ",;:'\"<>]"; }

const RE2& fixed_home_paths() {
  static const RE2 re("/(?:Users|home|root)/" + path_characters() + "+");
  return re;
}

const RE2& drive_paths() {
  // The four backslashes reach RE2 as two, which match a single one. C:\work\a.txt is replaced,
  // while C:/work is not.
  static const RE2 re("[A-Za-z]:\\\\" + path_characters() + "+");
  return re;
}

bool is_path_character(char32_t c) noexcept {
  switch (c) {
    case ',':
    case ';':
    case ':':
    case '\'':
    case '"':
    case '<':
    case '>':
      return false;
    default:
      return !text::is_unicode_white_space(c);
  }
}

// The end of the run of path characters that starts at `at`.
std::size_t path_run_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(text.substr(at), &c);
    if (length == 0) {
      ++at;  // not UTF-8: no white space or separator either
      continue;
    }
    if (!is_path_character(c)) break;
    at += length;
  }
  return at;
}

// Replaces every match of `re`.
std::string replace_paths(std::string text, const RE2& re) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(kRedactedPath.data(), kRedactedPath.size()));
  return text;
}

// The current home directory without trailing separators, when it names one.
std::optional<std::string> current_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::string_view value(home);
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  // Rejects an empty value, the bare root and a relative path, none of which marks out a home
  // directory.
  if (value.size() < 2 || value.front() != '/') return std::nullopt;
  return text::lossy_utf8(value);
}

// The home directory with everything below it; "/srv/al" is not the home of "/srv/alice".
std::string redact_current_home(const std::string& text) {
  const auto home = current_home();
  if (!home) return text;
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (std::size_t at = text.find(*home); at != std::string::npos; at = text.find(*home, search)) {
    const std::size_t home_end = at + home->size();
    const std::size_t run_end = path_run_end(text, home_end);
    // A match counts only if the path ends there or goes on with a slash. Otherwise the search
    // resumes one byte later, and the skipped text stays uncopied until the next append.
    if (run_end != home_end && text[home_end] != '/') {
      search = at + 1;
      continue;
    }
    out.append(text, copied, at - copied);
    out += kRedactedPath;
    copied = search = run_end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string truncate_details(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  // Stops as soon as the limit is reached, without scanning the rest. "aéb" cut to 2 gives "aé",
  // which is three bytes.
  for (std::size_t count = 0; count < max_chars; ++count) {
    if (at >= text.size()) return std::string(text);
    char32_t ignored = 0;
    const std::size_t length = text::decode_one(text.substr(at), &ignored);
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

std::string safe_monitoring_details(std::string_view text) {
  std::string out = messaging::redact_sensitive_text(text);
  // The current home goes first because it may contain a space. For "/home/al smith/x" the fixed
  // pattern would stop at the space and leave " smith/x" behind.
  out = redact_current_home(out);
  out = replace_paths(std::move(out), fixed_home_paths());
  return replace_paths(std::move(out), drive_paths());
}

std::uint64_t unix_time_millis_at(std::chrono::system_clock::time_point at) noexcept {
  const auto since_epoch = at.time_since_epoch();
  // Must precede the cast, as a negative count would turn into a huge unsigned number.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000U + static_cast<std::uint64_t>(millis.count());
}

std::uint64_t unix_time_millis() { return unix_time_millis_at(std::chrono::system_clock::now()); }

}  // namespace velmora::monitoring
