// Parser-work census and nesting pre-scan.

#include "xml_metadata/bounds.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text/text.hpp"

namespace velmora::xml_metadata::detail {

namespace {

constexpr std::string_view kXmlns = "xmlns";
// A sum this close to the 64-bit maximum counts as an overflow.
constexpr std::uint64_t kSumHeadroom = 65'536;

struct Census {
  std::uint64_t bytes = 0;
  std::uint64_t lt = 0;
  std::uint64_t eq = 0;
  std::uint64_t xmlns = 0;
  std::size_t match = 0;  // state of the "xmlns" matcher

  // Counts whole-chunk, eight bytes at a time; "xmlns" cannot overlap itself,
  // so its occurrences are found with the matcher's state carried over a chunk boundary.
  void scan(std::string_view chunk) noexcept {
    lt += text::count_byte(chunk, '<');
    eq += text::count_byte(chunk, '=');
    std::size_t from = 0;
    if (match > 0) {
      const std::size_t rest = kXmlns.size() - match;
      if (chunk.substr(0, rest) == kXmlns.substr(match)) {
        ++xmlns;
        match = 0;
        from = rest;
      } else if (chunk.size() < rest && chunk == kXmlns.substr(match, chunk.size())) {
        match += chunk.size();
        return;
      } else {
        match = 0;
      }
    }
    while (true) {
      const auto at = chunk.find(kXmlns, from);
      if (at == std::string_view::npos) break;
      ++xmlns;
      from = at + kXmlns.size();
    }
    // A prefix of "xmlns" at the chunk's end may complete in the next chunk.
    for (std::size_t keep = std::min(kXmlns.size() - 1, chunk.size() - std::min(chunk.size(), from)); keep > 0;
         --keep) {
      if (chunk.substr(chunk.size() - keep) == kXmlns.substr(0, keep)) {
        match = keep;
        break;
      }
    }
  }

  // The work estimate, or the bound error for an overflow.
  std::optional<Error> estimate(std::uint64_t& work) const noexcept {
    std::uint64_t x1 = 0, square = 0, namespace_term = 0;
    if (__builtin_add_overflow(xmlns, 1, &x1) || __builtin_mul_overflow(x1, x1, &square) ||
        square >= (std::uint64_t{1} << 61)) {
      return Error::bound(kNamespaceOverflowMessage);
    }
    namespace_term = square * 8;
    std::uint64_t twice_lt = 0, tags = 0, tag_term = 0, byte_term = 0, sum = 0;
    if (__builtin_mul_overflow(lt, 2, &twice_lt) || __builtin_add_overflow(eq, twice_lt, &tags) ||
        __builtin_mul_overflow(tags, 1024, &tag_term) || __builtin_mul_overflow(bytes, 8, &byte_term) ||
        __builtin_add_overflow(tag_term, 32'768, &sum) || __builtin_add_overflow(sum, byte_term, &sum) ||
        __builtin_add_overflow(sum, namespace_term, &sum) ||
        sum > std::numeric_limits<std::uint64_t>::max() - kSumHeadroom) {
      return Error::bound(kParserSizeOverflowMessage);
    }
    work = sum;
    return std::nullopt;
  }
};

// Position just after `terminator`, searched from `from`; npos when it is missing.
std::size_t after(std::string_view text, std::size_t from, std::string_view terminator) noexcept {
  auto at = text.find(terminator, from);
  return at == std::string_view::npos ? at : at + terminator.size();
}

}  // namespace

std::optional<Error> check_parser_work(std::string_view text, MarkupCounts* counts) noexcept {
  Census census;
  for (std::size_t offset = 0; offset < text.size(); offset += kCensusChunkBytes) {
    auto chunk = text.substr(offset, kCensusChunkBytes);
    census.scan(chunk);
    if (__builtin_add_overflow(census.bytes, chunk.size(), &census.bytes)) {
      return Error::bound(kCensusOverflowMessage);
    }
    if (census.bytes > kMaxInputBytes) return Error::bound(kByteBoundMessage);
    std::uint64_t work = 0;
    if (auto error = census.estimate(work)) return error;
    if (work > kMaxParserWork) return Error::bound(kWorkBoundMessage);
  }
  if (counts != nullptr) *counts = {static_cast<std::size_t>(census.lt), static_cast<std::size_t>(census.eq)};
  return std::nullopt;
}

std::optional<Error> check_nesting(std::string_view text) noexcept {
  std::uint32_t depth = 1;
  std::size_t pos = 0;
  while (true) {
    auto lt = text.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(lt);
    std::size_t next = 0;
    if (rest.starts_with("<!--")) {
      next = after(text, lt + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = after(text, lt + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = after(text, lt + 2, "?>");
    } else if (rest.starts_with("<!")) {
      return std::nullopt;
    } else {
      // The tag ends at the first '>' outside a quoted run. Quoted runs (most of a tag's bytes)
      // are skipped to their closing quote at once.
      std::size_t i = lt + 1;
      while (i < text.size()) {
        const char c = text[i];
        if (c == '>') break;
        if (c == '"' || c == '\'') {
          const auto closing = text.find(c, i + 1);
          if (closing == std::string_view::npos) return std::nullopt;
          i = closing + 1;
        } else {
          ++i;
        }
      }
      if (i >= text.size()) return std::nullopt;
      if (rest.starts_with("</")) {
        if (depth > 0) --depth;
      } else {
        if (depth + 1 > kMaxDepth) return Error::bound(kDepthBoundMessage);
        if (text[i - 1] != '/') ++depth;
      }
      next = i + 1;
    }
    if (next == std::string_view::npos) return std::nullopt;
    pos = next;
  }
}

}  // namespace velmora::xml_metadata::detail
