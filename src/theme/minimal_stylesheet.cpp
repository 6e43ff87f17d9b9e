/*
 * Reads a stylesheet and works out which parts of it belong to the theme, refusing when the answer
 * is not clear. The parser first locates the pending marker, the managed block and its append
 * prefix, then blanks that block out and looks for one exact copy without markers. What remains is
 * searched for leftovers of the theme by selector, by verbatim run and by normalized overlap.
 * Blanking keeps offsets, so ranges found late still fit the original text. The rendering helpers
 * build the same canonical blocks that the parser compares against, so both sides have to change
 * together.
 */
#include "theme/minimal_stylesheet.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "text/text.hpp"
#include "theme/minimal_west_panel.hpp"

namespace velmora::theme::minimal {

std::string_view embedded_theme_payload();  // resources/theme/minimal-ui-theme.css

namespace {

// The two windows differ in weight: a 64-byte match in normalized text only counts toward a share
// of the theme, while one verbatim run of 128 bytes is enough to refuse.
constexpr std::size_t kOverlapWindow = 64;
constexpr std::size_t kExactWindow = 128;
constexpr std::array<std::string_view, 3> kSignatures = {
    "#Login-LoginScreen .gw-ButtonValueWidget .gw-action--inner", "#gw-ZedorizidLogoWidget,#gw-center-top-section",
    ".gw-InputWidget:not(.gw-styleTag--CellWidget):not(.gw-ListViewInputWidget)"};

constexpr std::string_view kMalformedPending =
    "Minimal UI Theme found a commented, duplicate, or ambiguous Web Resources pending marker; refusing to rewrite "
    "customer.scss";
constexpr std::string_view kResidue =
    "Minimal UI Theme found partial, edited, commented, reordered, or duplicate unowned Compact UI CSS; refusing to "
    "rewrite customer.scss until the legacy block is restored to one exact active or fully commented payload, or "
    "removed";

VelmoraError stylesheet_refusal(std::string_view text) { return VelmoraError::message(std::string(text)); }

// The map's keys are mixed with a per-process seed, so crafted input cannot aim at one bucket.
struct SeededHash {
  std::uint64_t seed;
  std::size_t operator()(std::uint64_t key) const noexcept {
    std::uint64_t z = key ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
};
using WindowMap = std::unordered_map<std::uint64_t, std::vector<std::uint32_t>, SeededHash>;

std::uint64_t process_seed() {
  // Drawn once and then kept for the life of the process; two draws fill the upper and lower half.
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

class RollingHash {
 public:
  // Leaves `top_` at 257 to the power of window - 1, the weight of the oldest byte; for a window
  // of 3 that is 66049. The arithmetic is unsigned and wraps by design.
  explicit RollingHash(std::size_t window) : window_(window) {
    for (std::size_t i = 1; i < window; ++i) top_ *= 257;
  }
  // The caller must pass at least one full window, as nothing is checked here. Adding 1 to each
  // byte makes leading zero bytes count.
  std::uint64_t first(std::string_view bytes) const {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < window_; ++i) h = h * 257 + static_cast<unsigned char>(bytes[i]) + 1;
    return h;
  }
  std::uint64_t roll(std::uint64_t h, unsigned char leaving, unsigned char entering) const {
    // Takes the oldest byte out, shifts and adds the new one. With a window of 2, "ab" hashes to
    // 98 * 257 + 99 = 25285; rolling to "bc" gives (25285 - 98 * 257) * 257 + 100 = 25543, the
    // same as hashing "bc" afresh.
    return (h - (static_cast<std::uint64_t>(leaving) + 1) * top_) * 257 + entering + 1;
  }

 private:
  std::size_t window_;
  std::uint64_t top_ = 1;
};

// Maps each window's hash to all offsets where it starts. A hash hit is only a hint, so users must
// compare the bytes. Offsets are stored in 32 bits, which limits the length of the indexed text.
WindowMap window_map(std::string_view bytes, std::size_t window) {
  WindowMap map(bytes.size() / 4 + 1, SeededHash{process_seed()});
  if (bytes.size() < window) return map;
  const RollingHash rolling(window);
  std::uint64_t h = rolling.first(bytes);
  for (std::size_t start = 0;; ++start) {
    map[h].push_back(static_cast<std::uint32_t>(start));
    // Stops after the last full window: 66 bytes with a window of 64 give the starts 0, 1 and 2.
    if (start + window >= bytes.size()) break;
    h = rolling.roll(h, static_cast<unsigned char>(bytes[start]), static_cast<unsigned char>(bytes[start + window]));
  }
  return map;
}

struct Fingerprint {
  std::string normalized;
  std::size_t windows = 0;
  WindowMap map{1, SeededHash{0}};
};

const Fingerprint& normalized_theme_fingerprint() {
  // Built on first use and then shared; initialization of a function-local static is thread-safe.
  static const Fingerprint fingerprint = [] {
    Fingerprint built;
    built.normalized = normalize_css_structure(theme_payload());
    // Equals the number of offsets in the map, so each stored offset can index an array of this
    // size. 100 normalized bytes give 37 windows, 63 give none.
    built.windows = built.normalized.size() >= kOverlapWindow ? built.normalized.size() - kOverlapWindow + 1 : 0;
    built.map = window_map(built.normalized, kOverlapWindow);
    return built;
  }();
  return fingerprint;
}

std::string strip_trailing_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string replace_lf(std::string_view text, std::string_view newline) {
  return minimal_west_panel::with_newline(text, newline);
}

// Trailing line ends removed and CR LF as LF: the form blocks are compared in.
std::string comparable(std::string_view text) { return normalize_newlines(strip_trailing_line_ends(text)); }

std::string_view line_content(std::string_view text, TextRange line) {
  std::string_view content = text.substr(line.start, line.end - line.start);
  // The LF has to go first, otherwise the CR of a CR LF pair would not be at the end.
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.ends_with('\r')) content.remove_suffix(1);
  return content;
}

// Counts how many "//" stand before the marker: "// // " in front of it gives depth 2. At most
// four are peeled off, so a fifth makes the line no marker at all.
std::optional<int> marker_depth(std::string_view candidate, std::string_view marker, int depth = 0) {
  if (candidate == marker) return depth;
  if (depth < 4 && candidate.starts_with("//")) {
    return marker_depth(text::trim_start(candidate.substr(2)), marker, depth + 1);
  }
  return std::nullopt;
}

struct MarkerLine {
  TextRange line;
  int depth = 0;
};

std::vector<MarkerLine> marker_lines(std::string_view text, const std::vector<TextRange>& lines,
                                     std::string_view marker) {
  std::vector<MarkerLine> found;
  for (const TextRange& line : lines) {
    // Trimming lets an indented marker count too; whether its block is acceptable is decided
    // later.
    if (const auto depth = marker_depth(text::trim(line_content(text, line)), marker)) found.push_back({line, *depth});
  }
  return found;
}

// Returns the number of lines when no line starts exactly at the offset, which callers use as a
// test for "not at a line start".
std::size_t line_index_at(const std::vector<TextRange>& lines, std::size_t offset) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].start == offset) return i;
  }
  return lines.size();
}

// Finds matches that do not overlap, left to right. The needle must not be empty, or the search
// would not advance.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> found;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    found.push_back(at);
  }
  return found;
}

// The accepted ways of commenting a block out line by line: "// " on each line, "//" on each line,
// or "// " with a bare "//" for empty lines.
std::array<std::string, 3> commented_forms(std::string_view text, std::string_view newline) {
  return {line_comment_payload(text, newline, "// ", false), line_comment_payload(text, newline, "//", false),
          line_comment_payload(text, newline, "// ", true)};
}

void skip_ws_and_delimiters(std::string_view bytes, std::string& out, bool strip_comments) {
  // True while only blanks and comment delimiters have been seen on the line. A "//" is treated as
  // a comment only then, so one in the middle of a line stays.
  bool line_start = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '"' || c == '\'') {
      out += c;
      // Strings are copied whole, because blanks and comment signs inside them are content. The
      // escape check keeps an escaped quote from ending the string, and an unterminated one runs
      // to the end.
      std::size_t j = i + 1;
      for (; j < bytes.size(); ++j) {
        out += bytes[j];
        if (bytes[j] == '\\' && j + 1 < bytes.size()) {
          out += bytes[++j];
        } else if (bytes[j] == c) {
          break;
        }
      }
      i = j + 1;
      line_start = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') {
      if (c == '\n') line_start = true;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < bytes.size() && bytes[i + 1] == '*') {
      if (strip_comments) {
        const std::size_t end = bytes.find("*/", i + 2);
        i = end == std::string_view::npos ? bytes.size() : end + 2;
      } else {
        // Only the delimiter is dropped, so commented-out theme rules still yield the same
        // normalized text as active ones.
        i += 2;
      }
      continue;
    }
    if (c == '*' && i + 1 < bytes.size() && bytes[i + 1] == '/') {
      i += 2;
      continue;
    }
    if (c == '/' && line_start && i + 1 < bytes.size() && bytes[i + 1] == '/') {
      if (strip_comments) {
        const std::size_t end = bytes.find('\n', i + 2);
        i = end == std::string_view::npos ? bytes.size() : end;
      } else {
        // `line_start` stays true, so doubled prefixes such as "// // " are removed one after the
        // other.
        i += 2;
      }
      continue;
    }
    if (c == '\\' && i + 1 < bytes.size()) {
      // An escape is kept as a pair, so an escaped quote does not open a string.
      out += c;
      out += bytes[i + 1];
      i += 2;
      line_start = false;
      continue;
    }
    out += c;
    line_start = false;
    ++i;
  }
}

}  // namespace

std::string_view theme_payload() { return embedded_theme_payload(); }

std::vector<TextRange> line_ranges(std::string_view text) {
  std::vector<TextRange> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back({start, end});
    start = end;
  }
  // Empty text still gets one empty line, so callers can rely on a non-empty list.
  if (lines.empty()) lines.push_back({0, 0});
  return lines;
}

std::string_view newline_for(std::string_view text) {
  // A single CR LF anywhere decides for the whole text, even if other lines end in LF.
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only directly before an LF; a lone CR is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Scans from the beginning and reports the state just before `offset`, which is first cut to the
// text's length. The cost grows with the offset, so it suits a few candidates rather than each
// byte.
CssLexicalContext css_lexical_context_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  CssLexicalContext context;
  const auto raise = [](std::uint32_t& depth) {
    if (depth != std::numeric_limits<std::uint32_t>::max()) ++depth;
  };
  const auto lower = [&](std::uint32_t& depth) {
    if (depth == 0) {
      // A closing bracket too many is remembered for good instead of going below zero, so a later
      // opening one cannot hide it.
      context.unbalanced = true;
    } else {
      --depth;
    }
  };
  for (std::size_t i = 0; i < offset;) {
    const char c = text[i];
    if (context.in_line_comment) {
      if (c == '\n') context.in_line_comment = false;
      ++i;
    } else if (context.in_block_comment) {
      if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
        context.in_block_comment = false;
        i += 2;
      } else {
        ++i;
      }
    } else if (context.in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not close the string. A step
        // beyond `offset` merely ends the scan.
        i += 2;
      } else {
        if (c == context.quote) {
          context.in_string = false;
          context.quote = 0;
        }
        ++i;
      }
    } else if (c == '"' || c == '\'') {
      context.in_string = true;
      context.quote = c;
      ++i;
    } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      (text[i + 1] == '/' ? context.in_line_comment : context.in_block_comment) = true;
      i += 2;
    } else if (c == '\\') {
      i = std::min(i + 2, offset);
    } else {
      if (c == '{') raise(context.brace_depth);
      if (c == '(') raise(context.paren_depth);
      if (c == '[') raise(context.bracket_depth);
      if (c == '}') lower(context.brace_depth);
      if (c == ')') lower(context.paren_depth);
      if (c == ']') lower(context.bracket_depth);
      ++i;
    }
  }
  return context;
}

bool is_top_level_css_offset(std::string_view text, std::size_t offset) {
  const CssLexicalContext context = css_lexical_context_at(text, offset);
  return !context.in_block_comment && !context.in_line_comment && !context.in_string && context.brace_depth == 0 &&
         context.paren_depth == 0 && context.bracket_depth == 0 && !context.unbalanced;
}

std::optional<TextRange> exact_line_bounded_range(std::string_view text, std::size_t start, std::size_t length) {
  // The length is compared with the remaining space instead of adding it to `start`, which could
  // overflow.
  if (start > text.size() || length > text.size() - start) return std::nullopt;
  if (start != 0 && text[start - 1] != '\n') return std::nullopt;
  // The line end is included in the range. In "ab\r\ncd" start 0 and length 2 give 0 to 4, while
  // start 4 and length 2 end at 6, the end of the text.
  const std::size_t after = start + length;
  if (after == text.size()) return TextRange{start, after};
  if (text.substr(after, 2) == "\r\n") return TextRange{start, after + 2};
  if (text[after] == '\n') return TextRange{start, after + 1};
  return std::nullopt;
}

std::string mask_ranges_preserving_offsets(std::string_view text, TextRange range) {
  std::string out(text);
  for (std::size_t i = range.start; i < range.end && i < out.size(); ++i) {
    // Line ends survive so that line boundaries stay as they were, along with all offsets.
    if (out[i] != '\r' && out[i] != '\n') out[i] = ' ';
  }
  return out;
}

std::string line_comment_payload(std::string_view text, std::string_view newline, std::string_view prefix,
                                 bool bare_empty_lines) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // For "a", an empty line and "b", the prefix "// " gives "// a", "// " and "// b"; with
    // `bare_empty_lines` the middle line is "//". The line ends themselves are copied unchanged.
    const std::size_t end = text.find(newline, start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.empty() && bare_empty_lines) {
      out += "//";
    } else {
      out.append(prefix);
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    out.append(newline);
    start = end + newline.size();
  }
  return out;
}

std::string normalize_css_structure(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  skip_ws_and_delimiters(bytes, out, false);
  return out;
}

std::string normalize_css_without_comments(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  skip_ws_and_delimiters(bytes, out, true);
  return out;
}

bool contains_normalized_theme_overlap(std::string_view normalized) {
  // Also protects the first hash below, which needs a full window.
  if (normalized.size() < kOverlapWindow) return false;
  const Fingerprint& fingerprint = normalized_theme_fingerprint();
  const std::size_t n = fingerprint.windows;
  if (n == 0) return false;
  // A fifth of the theme's windows, rounded up: 101 windows need (2020 + 99) / 100 = 21. The cap
  // on `n` keeps the multiplication from overflowing.
  const std::size_t threshold = (std::min(n, std::numeric_limits<std::size_t>::max() / 20) * 20 + 99) / 100;
  std::vector<bool> marked(n, false);
  std::size_t matched = 0;
  unsigned buckets = 0;
  const RollingHash rolling(kOverlapWindow);
  std::uint64_t h = rolling.first(normalized);
  for (std::size_t start = 0;; ++start) {
    if (const auto hit = fingerprint.map.find(h); hit != fingerprint.map.end()) {
      const std::string_view window = normalized.substr(start, kOverlapWindow);
      for (const std::uint32_t offset : hit->second) {
        // Each theme window counts once, so repeating one fragment does not raise the score. The
        // byte comparison rules out hash collisions.
        if (marked[offset] || std::string_view(fingerprint.normalized).substr(offset, kOverlapWindow) != window) continue;
        marked[offset] = true;
        ++matched;
        // Divides the theme into eight equal parts and notes which were hit; offset 500 of 1000
        // sets bit 4.
        buckets |= 1u << std::min<std::size_t>(7, offset * 8 / n);
      }
      // The share alone is not enough: hits must also fall in at least six of the eight parts, so
      // a match confined to one area of the theme does not count.
      if (matched >= threshold && std::popcount(buckets) >= 6) return true;
    }
    if (start + kOverlapWindow >= normalized.size()) return false;
    h = rolling.roll(h, static_cast<unsigned char>(normalized[start]),
                     static_cast<unsigned char>(normalized[start + kOverlapWindow]));
  }
}

bool contains_shared_exact_window(std::string_view text) {
  if (text.size() < kExactWindow) return false;
  const std::string_view payload = theme_payload();
  const WindowMap map = window_map(payload, kExactWindow);
  const RollingHash rolling(kExactWindow);
  std::uint64_t h = rolling.first(text);
  for (std::size_t start = 0;; ++start) {
    if (const auto hit = map.find(h); hit != map.end()) {
      for (const std::uint32_t offset : hit->second) {
        // One confirmed run is enough, as neither share nor spread matters for verbatim text.
        if (payload.substr(offset, kExactWindow) == text.substr(start, kExactWindow)) return true;
      }
    }
    if (start + kExactWindow >= text.size()) return false;
    h = rolling.roll(h, static_cast<unsigned char>(text[start]), static_cast<unsigned char>(text[start + kExactWindow]));
  }
}

Result<std::string> decode_utf8_source(std::string bytes, const std::filesystem::path& path) {
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message(fmt::format("Minimal UI Theme source `{}` must be UTF-8 text", paths::display(path)));
  }
  return bytes;
}

std::string canonical_managed_block(std::string_view newline) {
  // Trailing line ends of the payload are removed first, so the end marker follows the last rule
  // without a blank line whatever the resource ends with.
  const std::string payload = replace_lf(strip_trailing_line_ends(theme_payload()), newline);
  return fmt::format("{}{}{}{}{}{}", kBeginMarker, newline, payload, newline, kEndMarker, newline);
}

std::string canonical_appended_managed_block(std::string_view newline) {
  // The prefix is followed by one empty line and then the block; the parser expects exactly these
  // bytes before the block.
  return fmt::format("{}{}{}{}", kOwnedAppendPrefix, newline, newline, canonical_managed_block(newline));
}

Status ensure_rendered_source_within_limit(std::string_view label, const std::filesystem::path& path,
                                          std::size_t length) {
  if (length <= kMaxRenderedSourceBytes) return ok();
  return VelmoraError::message(fmt::format("Minimal UI Theme {} for `{}` exceeds the {} byte safety limit", label,
                                           paths::display(path), kMaxRenderedSourceBytes));
}

Result<StylesheetSnapshot> parse_stylesheet_snapshot(std::string source) {
  const std::string_view text = source;
  const std::vector<TextRange> lines = line_ranges(text);
  const std::vector<MarkerLine> begins = marker_lines(text, lines, kBeginMarker);
  const std::vector<MarkerLine> ends = marker_lines(text, lines, kEndMarker);
  const std::string_view nl = newline_for(text);

  StylesheetSnapshot snapshot;
  const std::vector<std::size_t> pending = occurrences(text, kPendingMarker);
  if (pending.size() >= 2) return stylesheet_refusal(kMalformedPending);
  if (pending.size() == 1) {
    const std::size_t at = pending.front();
    const std::size_t line = line_index_at(lines, at);
    // The marker must fill its line without indentation and stand outside comments, strings and
    // braces. The range then includes the line end, so removing it leaves no empty line.
    if (line == lines.size() || line_content(text, lines[line]) != kPendingMarker || !is_top_level_css_offset(text, at)) {
      return stylesheet_refusal(kMalformedPending);
    }
    snapshot.pending_marker_range = TextRange{at, lines[line].end};
  }

  // After this check there is either one marker of each kind or none, which the `front()` calls
  // below depend on.
  if (begins.size() != ends.size() || begins.size() > 1) {
    return stylesheet_refusal("Minimal UI Theme found malformed or duplicate managed-block markers; refusing to overwrite "
                   "customer.scss");
  }
  bool exact_active = false;
  if (begins.size() == 1) {
    const MarkerLine& begin = begins.front();
    const MarkerLine& end = ends.front();
    if (begin.line.start >= end.line.start) return stylesheet_refusal("Minimal UI Theme managed-block markers are out of order");
    const std::size_t begin_index = line_index_at(lines, begin.line.start);
    bool wrapped = false;
    TextRange managed{begin.line.start, end.line.end};
    if (begin_index > 0 && text::trim(line_content(text, lines[begin_index - 1])) == "/*") {
      for (const TextRange& line : lines) {
        // Skips everything up to the end marker's line; the first line after it decides, as the
        // loop breaks there.
        if (line.start < end.line.end || (line.start == line.end)) continue;
        if (text::trim(line_content(text, line)) == "*/") {
          wrapped = true;
          managed = TextRange{lines[begin_index - 1].start, line.end};
        }
        break;
      }
    }
    // A wrapped block also starts inside a comment, hence the first condition. Otherwise the
    // surrounding comment holds other text that a rewrite would damage.
    if (!wrapped && css_lexical_context_at(text, begin.line.start).in_block_comment) {
      return stylesheet_refusal("Minimal UI Theme managed markers are inside a broader SCSS block comment; refusing to rewrite "
                     "unrelated comment content");
    }
    // Both sides lose trailing line ends and CR LF differences before the comparison, so only a
    // difference in content counts.
    const std::string block = comparable(text.substr(begin.line.start, end.line.end - begin.line.start));
    const std::string canonical_trimmed = strip_trailing_line_ends(canonical_managed_block(nl));
    const std::string canonical = comparable(canonical_trimmed);
    bool line_commented = false;
    if (!wrapped) {
      for (const std::string& form : commented_forms(canonical_trimmed, nl)) {
        if (comparable(form) == block) line_commented = true;
      }
    }
    const bool top = begin.depth == 0 && end.depth == 0;
    exact_active = top && !wrapped && block == canonical;
    const bool block_commented = top && wrapped && block == canonical;
    const std::string_view between = text.substr(begin.line.end, end.line.start - begin.line.end);
    // Unindented or indented active markers may enclose the exact payload or nothing at all.
    // Markers that are themselves commented are accepted only when the whole block matches one
    // comment style.
    const bool accepted = top ? (exact_active || block_commented || line_commented || text::trim(between).empty())
                              : line_commented;
    if (!accepted) {
      return stylesheet_refusal("Minimal UI Theme managed markers contain unrecognized or user-owned SCSS; refusing to replace or "
                     "remove that content");
    }
    snapshot.managed_range = managed;
    snapshot.managed_present = true;
  }

  const std::vector<std::size_t> prefixes = occurrences(text, kOwnedAppendPrefix);
  if (!prefixes.empty()) {
    const std::string expected = fmt::format("{}{}{}", kOwnedAppendPrefix, nl, nl);
    const std::size_t at = prefixes.front();
    // The order of these tests matters: the managed range must exist before its start is read. The
    // prefix has to end exactly where that range begins.
    const bool placed = prefixes.size() == 1 && snapshot.managed_range &&
                        text.substr(at, expected.size()) == expected &&
                        at + expected.size() == snapshot.managed_range->start && is_top_level_css_offset(text, at);
    if (!placed) {
      return stylesheet_refusal("Minimal UI Theme found a duplicate, displaced, or ambiguous managed append prefix; refusing to "
                     "rewrite customer.scss");
    }
    // The prefix now belongs to the managed range, so it is masked and replaced together with the
    // block.
    snapshot.managed_range->start = at;
    snapshot.appended = true;
  }

  std::string masked = snapshot.managed_range ? mask_ranges_preserving_offsets(text, *snapshot.managed_range) : source;
  const std::string active_form = replace_lf(strip_trailing_line_ends(theme_payload()), nl);
  struct Copy {
    TextRange range;
    bool active;
  };
  std::vector<Copy> copies;
  const auto collect = [&](const std::string& form, bool active) {
    for (const std::size_t at : occurrences(masked, form)) {
      // A copy inside a block comment is not accepted. It stays unmasked and is still seen by the
      // residue checks below.
      if (css_lexical_context_at(masked, at).in_block_comment) continue;
      const auto range = exact_line_bounded_range(masked, at, form.size());
      if (!range) continue;
      // Two comment styles yield the same text when no line is empty, so one copy could otherwise
      // be counted twice and be refused as a duplicate.
      if (std::none_of(copies.begin(), copies.end(), [&](const Copy& c) { return c.range == *range; })) {
        copies.push_back({*range, active});
      }
    }
  };
  collect(active_form, true);
  for (const std::string& form : commented_forms(active_form, nl)) collect(form, false);
  if (copies.size() >= 2) return stylesheet_refusal(kResidue);
  if (copies.size() == 1) {
    // The accepted copy is blanked too, or the checks below would report it as residue.
    masked = mask_ranges_preserving_offsets(masked, copies.front().range);
    (copies.front().active ? snapshot.legacy_active_range : snapshot.legacy_commented_range) = copies.front().range;
  }

  const bool signature =
      std::any_of(kSignatures.begin(), kSignatures.end(),
                  [&](std::string_view selector) { return masked.find(selector) != std::string::npos; });
  // A known selector settles the matter without hashing anything.
  bool residue = signature || contains_shared_exact_window(masked);
  if (!residue) {
    const std::string structure = normalize_css_structure(masked);
    residue = contains_normalized_theme_overlap(structure);
    if (!residue) {
      const std::string comment_free = normalize_css_without_comments(masked);
      // Comments inserted between theme rules break up matches in the first form but vanish in
      // this one. When both forms are equal, a second search would find nothing new.
      residue = comment_free != structure && contains_normalized_theme_overlap(comment_free);
    }
  }
  if (residue) return stylesheet_refusal(kResidue);
  if (snapshot.managed_present && !copies.empty()) {
    return stylesheet_refusal("Minimal UI Theme found managed and unowned Compact UI CSS together; refusing to rewrite "
                   "customer.scss");
  }
  // A commented-out or empty managed block is present but not enabled; only an exact active block
  // or an exact active copy enables the theme.
  snapshot.enabled = exact_active || snapshot.legacy_active_range.has_value();
  // Moved last, because `text` still points into this string during all the steps above.
  snapshot.source = std::move(source);
  return snapshot;
}

}  // namespace velmora::theme::minimal
