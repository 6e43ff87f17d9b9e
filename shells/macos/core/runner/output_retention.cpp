/*
 * Splits a byte budget one way throughout: the marker's size comes off first, a capped quarter
 * goes to the head and the rest to the tail. bounded applies this to one text, appending to two
 * pieces, so a running capture can be passed back in as the existing text. Both cut through
 * utf8Prefix and utf8Suffix, which return views into the caller's text. removingLines is
 * independent of the budget and works on whole lines.
 */
#include "runner/output_retention.hpp"

#include <algorithm>

namespace velmora::mac::CommandOutputRetention {

namespace {

constexpr std::int64_t markerBytes = static_cast<std::int64_t>(truncationMarker.size());

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::int64_t size(std::string_view s) { return static_cast<std::int64_t>(s.size()); }

}  // namespace

std::string_view utf8Prefix(std::string_view text, std::int64_t maximumBytes) {
  if (maximumBytes <= 0) return {};
  if (size(text) <= maximumBytes) return text;
  // The byte at end is the first one left out. If it is a continuation byte, the cut lies inside a
  // character and moves back to its lead byte: "aé" is 3 bytes, and a maximum of 2 gives "a".
  std::size_t end = static_cast<std::size_t>(maximumBytes);
  while (end > 0 && isContinuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view utf8Suffix(std::string_view text, std::int64_t maximumBytes) {
  if (maximumBytes <= 0) return {};
  if (size(text) <= maximumBytes) return text;
  // Moves forward, so the result can be shorter than the maximum: "éa" with 2 starts inside é and
  // gives "a".
  std::size_t start = text.size() - static_cast<std::size_t>(maximumBytes);
  while (start < text.size() && isContinuation(text[start])) ++start;
  return text.substr(start);
}

std::string bounded(std::string_view text, std::int64_t max) {
  if (max < 1) return {};
  if (size(text) <= max) return std::string(text);
  if (max <= markerBytes) return std::string(utf8Suffix(text, max));
  const std::int64_t budget = max - markerBytes;
  // A maximum of 100 less the 44-byte marker leaves 56: 14 for the head, 42 for the tail. At the
  // default maximum the cap applies: 32768 and 229332.
  const std::int64_t head = std::min(budget / 4, retainedPrefixUTF8Bytes);
  const std::int64_t tail = budget - head;
  std::string out;
  out.reserve(static_cast<std::size_t>(max));
  out += utf8Prefix(text, head);
  out += truncationMarker;
  out += utf8Suffix(text, tail);
  return out;
}

std::string appending(std::string_view addition, std::string_view existing, std::int64_t max) {
  if (max < 1) return {};
  if (addition.empty()) return bounded(existing, max);
  if (size(existing) + size(addition) <= max) {
    std::string out;
    out.reserve(existing.size() + addition.size());
    out += existing;
    out += addition;
    return out;
  }
  if (max <= markerBytes) {
    if (size(addition) >= max) return std::string(utf8Suffix(addition, max));
    std::string out(utf8Suffix(existing, std::min(size(existing), max - size(addition))));
    out += addition;
    return out;
  }
  const std::int64_t budget = max - markerBytes;
  const std::int64_t head = std::min(budget / 4, retainedPrefixUTF8Bytes);
  const std::int64_t tail = budget - head;
  std::string out;
  out.reserve(static_cast<std::size_t>(max));
  if (budget >= 4) {
    // A short existing text is topped up from the addition. Together they exceed the maximum here,
    // so head and tail cannot overlap.
    if (size(existing) < head) {
      out += existing;
      out += utf8Prefix(addition, head - size(existing));
    } else {
      out += utf8Prefix(existing, head);
    }
  }
  out += truncationMarker;
  if (tail >= 1) {
    if (size(addition) < tail) {
      // When existing is an earlier result for the same maximum, this suffix starts after its
      // marker, so markers do not pile up.
      out += utf8Suffix(existing, std::min(size(existing), tail - size(addition)));
      out += addition;
    } else {
      out += utf8Suffix(addition, tail);
    }
  }
  return out;
}

std::string removingLines(const std::vector<std::string>& prefixes, std::string_view text) {
  std::vector<std::string_view> used;
  for (const auto& p : prefixes) {
    // Every line starts with an empty prefix, so one left in would remove the whole text.
    if (!p.empty()) used.push_back(p);
  }
  if (used.empty() || text.empty()) return std::string(text);
  std::string out;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const bool drop = std::any_of(used.begin(), used.end(), [&](std::string_view p) { return line.starts_with(p); });
    if (!drop) {
      // A flag rather than out.empty(), because a kept first line may itself be empty and still
      // needs its newline.
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace velmora::mac::CommandOutputRetention
