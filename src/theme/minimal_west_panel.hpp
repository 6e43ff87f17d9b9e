#pragma once
// The Minimal UI Theme's patch of a PolicyCenter project's gwWestPanel.ts, as pure text work:
// the lexical scan that tells active TypeScript (and its brace depth) from comments and
// strings, the recognition of an unpatched source, of this system's managed patch (current or
// the earlier live drag form) and of the exact patch of the earlier change request with its
// helper file gwWestPanelLayout.ts, and the rendering of the enabled or disabled text. Every
// refusal returns a message and no text; nothing here touches a file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace velmora::theme::minimal_west_panel {

enum class LexicalState { code, line_comment, block_comment, single_quoted, double_quoted, template_literal, invalid };

struct LexicalPoint {
  std::uint64_t depth = 0;
  LexicalState state = LexicalState::code;
  bool operator==(const LexicalPoint&) const = default;
};

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct WestPanelSnapshot {
  std::string source;
  std::string clean_source;
  bool has_managed_patch = false;
  bool patch_current = false;
  bool has_earlier_patch = false;
  bool needs_live_drag = false;
};

LexicalPoint lexical_point_at(std::string_view source, std::size_t position);
Status require_exactly_once(std::string_view source, std::string_view needle, std::string_view label);
Result<std::size_t> require_active_occurrence(std::string_view source, std::string_view needle,
                                              std::string_view label, std::uint64_t depth);
bool active_occurrence(std::string_view source, std::string_view needle);
Status ensure_active_depth(std::string_view source, std::size_t position);
Result<std::string> insert_after_exact(std::string_view text, std::string_view anchor, std::string_view block,
                                       std::string_view label);
std::string with_newline(std::string_view text, std::string_view newline);
std::string helper_block(std::string_view newline);
Result<std::optional<ByteRange>> exact_managed_range(std::string_view source, std::string_view begin_marker,
                                                     std::string_view end_marker, std::string_view expected_block);
std::string remove_ranges(std::string_view source, std::vector<ByteRange> ranges);
// Whether the unpatched source's drag handler needs the live drag block.
Result<bool> classify_clean_source(std::string_view source);
Result<std::string> remove_exact_legacy_patch(std::string_view source);
Status reject_legacy_patch_tokens(std::string_view source);
bool contains_legacy_test_tokens(std::string_view text);

// `earlier_helper`: the text of gwWestPanelLayout.ts when that file exists.
Result<WestPanelSnapshot> parse_west_panel_snapshot(std::string_view source,
                                                    const std::optional<std::string>& earlier_helper);
// The target text and whether it differs from the snapshot's source.
Result<std::pair<std::string, bool>> render_west_panel_source(const WestPanelSnapshot& snapshot, bool enable);

// The two exact texts of the earlier change's helper file that are recognised.
const std::vector<std::string>& accepted_earlier_helper_texts();

}  // namespace velmora::theme::minimal_west_panel
