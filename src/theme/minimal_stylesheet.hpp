#pragma once
// The Minimal UI Theme's block in a PolicyCenter project's customer.scss, as pure text work: the
// recognised states of the file (clean, the exact managed block active, line- or block-commented,
// appended after the owned prefix, the Web Resources pending marker, one exact unowned copy of the
// theme's CSS), the canonical block, and the shared text tools (line ranges, newlines, a CSS
// lexical scan, masking, line comments, structure normalisation and the overlap test against the
// embedded theme CSS). Anything but the exact forms is refused with a message; nothing here
// touches a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::theme::minimal {

inline constexpr std::string_view kBeginMarker = "// VELMORA: BEGIN MINIMAL UI THEME";
inline constexpr std::string_view kEndMarker = "// VELMORA: END MINIMAL UI THEME";
inline constexpr std::string_view kPendingMarker = "// VELMORA: MINIMAL UI THEME WEB RESOURCES PENDING";
inline constexpr std::string_view kOwnedAppendPrefix = " /* VELMORA: OWNED MINIMAL UI THEME APPEND PREFIX */";
inline constexpr std::size_t kMaxRenderedSourceBytes = 4194304;

// The theme's CSS as embedded (LF line ends, a final LF).
std::string_view theme_payload();

struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const TextRange&) const = default;
};

struct StylesheetSnapshot {
  std::optional<TextRange> managed_range;
  std::optional<TextRange> legacy_active_range;
  std::optional<TextRange> legacy_commented_range;
  std::optional<TextRange> pending_marker_range;
  std::string source;
  bool appended = false;
  bool managed_present = false;
  bool enabled = false;
};

struct CssLexicalContext {
  std::uint32_t brace_depth = 0;
  std::uint32_t paren_depth = 0;
  std::uint32_t bracket_depth = 0;
  bool in_string = false;
  char quote = 0;
  bool in_block_comment = false;
  bool in_line_comment = false;
  bool unbalanced = false;
};

Result<StylesheetSnapshot> parse_stylesheet_snapshot(std::string source);

Result<std::string> decode_utf8_source(std::string bytes, const std::filesystem::path& path);
std::string canonical_managed_block(std::string_view newline);
std::string canonical_appended_managed_block(std::string_view newline);
Status ensure_rendered_source_within_limit(std::string_view label, const std::filesystem::path& path,
                                          std::size_t length);

std::vector<TextRange> line_ranges(std::string_view text);
std::string_view newline_for(std::string_view text);
std::string normalize_newlines(std::string_view text);
CssLexicalContext css_lexical_context_at(std::string_view text, std::size_t offset);
bool is_top_level_css_offset(std::string_view text, std::size_t offset);
std::optional<TextRange> exact_line_bounded_range(std::string_view text, std::size_t start, std::size_t length);
std::string mask_ranges_preserving_offsets(std::string_view text, TextRange range);
std::string line_comment_payload(std::string_view text, std::string_view newline, std::string_view prefix,
                                 bool bare_empty_lines);
std::string normalize_css_structure(std::string_view bytes);
std::string normalize_css_without_comments(std::string_view bytes);
bool contains_normalized_theme_overlap(std::string_view normalized);
// Some 128-byte window of `text` is byte-identical to a 128-byte window of the payload.
bool contains_shared_exact_window(std::string_view text);

}  // namespace velmora::theme::minimal
