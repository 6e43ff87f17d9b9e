/*
 * Recognises and rewrites the text of one TypeScript source by exact string matching, backed by a
 * small lexical scan that tells code from comments and strings. parse_west_panel_snapshot sorts
 * the input into unpatched, managed or earlier-patched, strips the patch it recognises and has
 * classify judge what remains. render_west_panel_source then works from that snapshot alone: it
 * returns the stripped text, the text as it was, or the clean text with the blocks inserted. Both
 * build their anchors and blocks through Blocks, so what one inserts the other can find again byte
 * for byte. A newly patched text is parsed once more before it is handed out.
 */
#include "theme/minimal_west_panel.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "text/text.hpp"

namespace velmora::theme::minimal_west_panel {
namespace {

// Markers are searched for as plain substrings and must each occur exactly once when a block is
// present. They are also part of the exact blocks, so changing one makes sources that already
// carry the old marker unrecognisable.
constexpr std::string_view kHelperBegin = "// VELMORA: BEGIN MINIMAL UI THEME WEST PANEL LAYOUT";
constexpr std::string_view kHelperEnd = "// VELMORA: END MINIMAL UI THEME WEST PANEL LAYOUT";
constexpr std::string_view kSyncBegin = "// VELMORA: BEGIN MINIMAL UI THEME WEST PANEL SYNC";
constexpr std::string_view kSyncEnd = "// VELMORA: END MINIMAL UI THEME WEST PANEL SYNC";
constexpr std::string_view kLiveBegin = "// VELMORA: BEGIN MINIMAL UI THEME WEST PANEL LIVE DRAG";
constexpr std::string_view kLiveEnd = "// VELMORA: END MINIMAL UI THEME WEST PANEL LIVE DRAG";
// classify refuses a source that still holds this name, which catches a helper or call left behind
// without its markers. The name is spelled out again in kHelperFunction and in Blocks::sync, so
// the three must stay equal.
constexpr std::string_view kHelperName = "syncVelmoraMinimalUIThemeWestPanelOffsets";

// Inserted verbatim and later compared verbatim: after a change to a single character here, a
// source patched with the former text is refused as edited. The script sets both panels' left
// margin to the west panel's width while that panel is absolutely positioned, and otherwise
// removes the margin.
constexpr std::string_view kHelperFunction =
    "function syncVelmoraMinimalUIThemeWestPanelOffsets (westPanel: GwDomNode): void {\n"
    "  const northPanel = document.getElementById(\"gw-north-panel\");\n"
    "  const centerPanel = document.getElementById(\"gw-center-panel\");\n"
    "  const isAbsolute = window.getComputedStyle(westPanel).position === \"absolute\";\n"
    "  const marginLeft = isAbsolute ? westPanel.getBoundingClientRect().width + \"px\" : null;\n"
    "\n"
    "  const updateOffset = (panel: HTMLElement | null): void => {\n"
    "    if (!panel) {\n"
    "      return;\n"
    "    }\n"
    "    if (marginLeft) {\n"
    "      panel.style.marginLeft = marginLeft;\n"
    "    } else {\n"
    "      panel.style.removeProperty(\"margin-left\");\n"
    "    }\n"
    "  };\n"
    "\n"
    "  updateOffset(northPanel);\n"
    "  updateOffset(centerPanel);\n"
    "}";

// The anchor includes the doc comment, so the helper is inserted above that comment and the
// comment stays attached to its class.
constexpr std::string_view kClassHeader =
    "/**\n"
    " * Zedorizid's TypeScript APIs are an early-stage feature and are subject to change in a future release.\n"
    " */\n"
    "export class GwWestPanel extends GwDraggableSystem {";
constexpr std::string_view kEventSizing =
    "  setWestPanelSizingOnEvent (): void {\n"
    "    this.setWestPanelSizing(gwMouse.position.x - this.offsetFromDragBar);\n"
    "    gwResizer.check();\n"
    "  }";
constexpr std::string_view kSizing =
    "  setWestPanelSizing (pixelWidth: string | number | null, recalculateCenterPanel: boolean = true): void {\n";
// The leading newline ties the match to the start of a line with exactly two spaces of indent. The
// position found is therefore that of the line break, which still lies at class depth.
constexpr std::string_view kElement = "\n  getWestPanelEl (): GwDomNode {";
// Ends in a newline, so a block inserted after it starts on a line of its own.
constexpr std::string_view kMinimizedUpdate =
    "    gwUtil.conditionalAddRemoveClass(isMin, \".gw-MenuActionsWidget\", \".gw-makeWestPanel--min\");\n";
constexpr std::string_view kDragWithSizing =
    "  drag (el: GwDomNode): void {\n"
    "    this.moveDragBarToMouse();\n"
    "    this.setWestPanelSizingOnEvent();\n"
    "  }";
// Differs from kDragWithSizing in its third line, where the method already closes. Neither text
// contains the other, so one drag method can match at most one of them.
constexpr std::string_view kPlainDrag =
    "  drag (el: GwDomNode): void {\n"
    "    this.moveDragBarToMouse();\n"
    "  }";
constexpr std::string_view kResetDragBar =
    "  private resetDragBar (): void {\n"
    "    this.dragBar.style.right = null as any;\n"
    "    this.dragBar.style.top = null as any;\n"
    "  }";
// The opening shared by both drag forms, without the closing brace, so the live block can go
// between the last statement and that brace.
constexpr std::string_view kPlainDragHead =
    "  drag (el: GwDomNode): void {\n"
    "    this.moveDragBarToMouse();\n";
// Holds no line break and so needs no newline conversion. It is used just to prove that a sync
// call sits directly before this statement.
constexpr std::string_view kCenterLine = "    if (recalculateCenterPanel) {";

constexpr std::string_view kLegacyImport = "import {syncAbsoluteWestPanelOffsets} from \"./gwWestPanelLayout\";\n";
constexpr std::string_view kLegacyCall = "    syncAbsoluteWestPanelOffsets(wp);\n";
constexpr std::array<std::string_view, 2> kLegacyTokens = {"syncAbsoluteWestPanelOffsets", "gwWestPanelLayout"};

VelmoraError refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// One CRLF anywhere selects CRLF for the whole source. In a file with mixed endings, a multi-line
// anchor stored with bare LF then fails to match, and the source is refused instead of being
// patched with the wrong endings.
std::string_view newline_of(std::string_view source) { return source.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

// Counts matches that don't overlap, in raw text including comments and strings: "aa" occurs twice
// in "aaaa". The needle must not be empty, because the search position would then stop advancing.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The anchors and insertable blocks converted to one newline style. Build it from the newline of
// the text being searched, or the exact comparisons fail.
struct Blocks {
  std::string nl;
  std::string helper, sync, live_current, live_earlier;
  std::string class_header, event_sizing, sizing, element, minimized_update;
  std::string drag_with_sizing, plain_drag, reset_drag_bar, plain_drag_head;
  std::string legacy_import, legacy_call;

  explicit Blocks(std::string_view newline) : nl(newline) {
    helper = helper_block(nl);
    // The indent of four spaces fits a statement in a method body. The closing newline belongs to
    // the block, so removing the block leaves no empty line behind.
    sync = fmt::format("    {}{}    syncVelmoraMinimalUIThemeWestPanelOffsets(wp);{}    {}{}", kSyncBegin, nl, nl,
                       kSyncEnd, nl);
    // The drag bar is reset before the panel is sized. The two live forms part ways right after
    // the begin marker, so a single block can't be counted as both.
    live_current = fmt::format("    {}{}    this.resetDragBar();{}    this.setWestPanelSizingOnEvent();{}    {}{}",
                               kLiveBegin, nl, nl, nl, kLiveEnd, nl);
    live_earlier = fmt::format("    {}{}    this.setWestPanelSizingOnEvent();{}    {}{}", kLiveBegin, nl, nl, kLiveEnd, nl);
    class_header = with_newline(kClassHeader, nl);
    event_sizing = with_newline(kEventSizing, nl);
    sizing = with_newline(kSizing, nl);
    element = with_newline(kElement, nl);
    minimized_update = with_newline(kMinimizedUpdate, nl);
    drag_with_sizing = with_newline(kDragWithSizing, nl);
    plain_drag = with_newline(kPlainDrag, nl);
    reset_drag_bar = with_newline(kResetDragBar, nl);
    plain_drag_head = with_newline(kPlainDragHead, nl);
    legacy_import = with_newline(kLegacyImport, nl);
    legacy_call = with_newline(kLegacyCall, nl);
  }
};

// The point at `position` must be active code at `depth`.
Status ensure_point(std::string_view source, std::size_t position, std::string_view label, std::uint64_t depth) {
  // An invalid point means the scan itself failed, for example on an unmatched closing brace. It
  // gets its own message, since the depth says nothing in that case.
  const LexicalPoint point = lexical_point_at(source, position);
  if (point.state == LexicalState::invalid) {
    return refusal(fmt::format("Minimal UI Theme could not validate {}; the source was preserved", label));
  }
  if (point.state != LexicalState::code || point.depth != depth) {
    return refusal(fmt::format(
        "Minimal UI Theme found {} outside its supported active TypeScript scope; the source was preserved", label));
  }
  return ok();
}

// Accepts the first match that is code at the wanted depth and passes over copies in comments,
// strings or other scopes. Each candidate is scanned again from the start of the source, because
// the lexical state depends on everything before it.
bool active_at(std::string_view source, std::string_view needle, std::uint64_t depth) {
  for (auto at = source.find(needle); at != std::string_view::npos; at = source.find(needle, at + needle.size())) {
    if (lexical_point_at(source, at) == LexicalPoint{depth, LexicalState::code}) return true;
  }
  return false;
}

// Decides how an unpatched source handles dragging: true means the plain handler that needs the
// live block, false means the handler already sizes the panel. Anything else is an error, so
// callers can't mistake an unknown source for either answer.
Result<bool> classify(std::string_view source, const Blocks& b) {
  // The text must be free of managed content by now. A marker or helper name that survives the
  // removal of the exact blocks shows there was more than the recognised patch.
  for (const std::string_view marker : {kHelperBegin, kHelperEnd, kSyncBegin, kSyncEnd, kLiveBegin, kLiveEnd, kHelperName}) {
    if (source.find(marker) != std::string_view::npos) {
      return refusal("Minimal UI Theme found unrecognized west-panel managed content");
    }
  }
  TRY(reject_legacy_patch_tokens(source));
  // The depths follow the nesting: the class starts at 0, its methods at 1 and a statement
  // directly inside a method at 2.
  const std::size_t header = TRY(require_active_occurrence(source, b.class_header, "Zedorizid west-panel class anchor", 0));
  const std::size_t event =
      TRY(require_active_occurrence(source, b.event_sizing, "Zedorizid west-panel event sizing method", 1));
  const std::size_t sizing = TRY(require_active_occurrence(source, b.sizing, "Zedorizid west-panel sizing method", 1));
  const std::size_t element =
      TRY(require_active_occurrence(source, b.element, "Zedorizid west-panel element method", 1));
  const std::size_t minimized =
      TRY(require_active_occurrence(source, b.minimized_update, "Zedorizid west-panel sizing anchor", 2));
  // Depth alone doesn't tell which method a statement belongs to. This order does: the
  // minimized-class update must lie after the start of the sizing method and before the element
  // method.
  if (!(header < event && event < sizing && sizing < minimized && minimized < element)) {
    return refusal("Minimal UI Theme west-panel sizing anchors are not inside the supported Zedorizid methods");
  }
  const bool with_sizing = active_at(source, b.drag_with_sizing, 1);
  const bool plain = active_at(source, b.plain_drag, 1);
  // Two active handlers of different forms, or none, fall through to the refusal below.
  if (with_sizing && !plain) return false;
  if (plain && !with_sizing) {
    // The current live block calls resetDragBar, so a source without exactly one such active
    // method can't take it.
    TRY(require_active_occurrence(source, b.reset_drag_bar, "Zedorizid west-panel drag-bar reset method", 1));
    return true;
  }
  return refusal("Minimal UI Theme does not recognize this gwWestPanel.ts drag implementation; the source was preserved");
}

}  // namespace

// Gives the state just before the byte at `position`, which itself isn't consumed. In "a{b",
// position 1 has depth 0 and position 2 has depth 1. Anchors that open with a comment, such as the
// class header and the managed blocks, therefore still count as code at their first byte.
LexicalPoint lexical_point_at(std::string_view source, std::size_t position) {
  // The end of the source is a valid position; beyond it, or inside a multi-byte character, there
  // is no meaningful point.
  if (position > source.size() || !text::is_char_boundary(source, position)) return {0, LexicalState::invalid};
  LexicalPoint point;
  // Lives outside the loop because a backslash affects the character of the next round.
  bool escape = false;
  for (std::size_t i = 0; i < position;) {
    const char c = source[i];
    const bool has_next = i + 1 < source.size();
    switch (point.state) {
      case LexicalState::code:
        if (c == '/' && has_next && source[i + 1] == '/') {
          point.state = LexicalState::line_comment;
          i += 2;
          continue;
        }
        if (c == '/' && has_next && source[i + 1] == '*') {
          point.state = LexicalState::block_comment;
          i += 2;
          continue;
        }
        if (c == '\'') {
          point.state = LexicalState::single_quoted;
        } else if (c == '"') {
          point.state = LexicalState::double_quoted;
        } else if (c == '`') {
          point.state = LexicalState::template_literal;
        } else if (c == '{') {
          if (point.depth == std::numeric_limits<std::uint64_t>::max()) return {point.depth, LexicalState::invalid};
          ++point.depth;
        } else if (c == '}') {
          // Depth is unsigned, so a closing brace without an opener would wrap round to a huge
          // value. The scan stops as invalid instead.
          if (point.depth == 0) return {0, LexicalState::invalid};
          --point.depth;
        }
        break;
      case LexicalState::line_comment:
        if (c == '\n') point.state = LexicalState::code;
        break;
      case LexicalState::block_comment:
        if (c == '*' && has_next && source[i + 1] == '/') {
          point.state = LexicalState::code;
          i += 2;
          continue;
        }
        break;
      case LexicalState::single_quoted:
      case LexicalState::double_quoted:
      // Quoted text and template literals share one rule: everything up to the matching unescaped
      // quote is text. Braces in there, including those of a template's `${...}`, don't change the
      // depth.
      case LexicalState::template_literal: {
        const char quote = point.state == LexicalState::single_quoted   ? '\''
                           : point.state == LexicalState::double_quoted ? '"'
                                                                        : '`';
        // The pending escape is used up before the character is looked at. An escaped quote thus
        // doesn't end the string, while a quote after two backslashes does.
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == quote) {
          point.state = LexicalState::code;
        }
        break;
      }
      case LexicalState::invalid:
        return point;
    }
    ++i;
  }
  return point;
}

// Counts raw text, so a second copy inside a comment is enough to fail. This is stricter than
// require_active_occurrence and guarantees that a plain find afterwards hits the one match.
Status require_exactly_once(std::string_view source, std::string_view needle, std::string_view label) {
  if (count(source, needle) == 1) return ok();
  return refusal(fmt::format("Minimal UI Theme requires exactly one {}; the source was preserved", label));
}

// Unlike the raw count, this ignores copies that are commented out, quoted or at another depth. It
// returns the start offset of the single active match.
Result<std::size_t> require_active_occurrence(std::string_view source, std::string_view needle,
                                              std::string_view label, std::uint64_t depth) {
  std::size_t found = 0;
  std::optional<std::size_t> position;
  for (auto at = source.find(needle); at != std::string_view::npos; at = source.find(needle, at + needle.size())) {
    if (lexical_point_at(source, at) == LexicalPoint{depth, LexicalState::code}) {
      ++found;
      position = at;
    }
  }
  if (found == 1) return *position;
  return refusal(fmt::format(
      "Minimal UI Theme requires exactly one active {} at TypeScript brace depth {}; the source was preserved", label,
      depth));
}

bool active_occurrence(std::string_view source, std::string_view needle) { return active_at(source, needle, 1); }

Status ensure_active_depth(std::string_view source, std::size_t position) {
  return ensure_point(source, position, "managed west-panel live drag call", 2);
}

// Inserts directly behind the anchor and adds no separator, so anchor and block must bring their
// own line breaks.
Result<std::string> insert_after_exact(std::string_view text, std::string_view anchor, std::string_view block,
                                       std::string_view label) {
  TRY(require_exactly_once(text, anchor, label));
  const std::size_t at = text.find(anchor) + anchor.size();
  std::string out(text.substr(0, at));
  out.append(block);
  out.append(text.substr(at));
  return out;
}

// Expects text with bare LF. Text that already held CRLF would end up with a doubled carriage
// return when converted to CRLF.
std::string with_newline(std::string_view text, std::string_view newline) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out.append(newline);
    } else {
      out += c;
    }
  }
  return out;
}

// The two newlines at the end leave a blank line between the end marker and the class comment.
// They are part of the block, so removal takes them away too.
std::string helper_block(std::string_view newline) {
  return fmt::format("{}{}{}{}{}{}{}", kHelperBegin, newline, with_newline(kHelperFunction, newline), newline, kHelperEnd,
                     newline, newline);
}

// No markers gives an empty optional, one pair around the exact text gives its range, and
// everything else is an error. A partly edited block is thus reported rather than cut out or
// overlooked.
Result<std::optional<ByteRange>> exact_managed_range(std::string_view source, std::string_view begin_marker,
                                                     std::string_view end_marker, std::string_view expected_block) {
  const std::size_t begins = count(source, begin_marker);
  const std::size_t ends = count(source, end_marker);
  if (begins == 0 && ends == 0) return std::optional<ByteRange>();
  if (begins != 1 || ends != 1) return refusal("Minimal UI Theme found malformed or duplicate west-panel ownership markers");
  if (count(source, expected_block) != 1) {
    return refusal("Minimal UI Theme west-panel ownership markers contain edited or foreign TypeScript");
  }
  const std::size_t at = source.find(expected_block);
  // The range is half open and covers the markers and the block's trailing newlines.
  return std::optional<ByteRange>(ByteRange{at, at + expected_block.size()});
}

// Erases from the back so that the earlier offsets stay valid. With [2,4) and [6,9) in
// "abcdefghij", the first erase gives "abcdefj" and the second "abefj"; in the other order the
// second range would point at the wrong letters. The ranges must lie within the source and must
// not overlap.
std::string remove_ranges(std::string_view source, std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start > b.start; });
  std::string out(source);
  for (const ByteRange& range : ranges) out.erase(range.start, range.end - range.start);
  return out;
}

Result<bool> classify_clean_source(std::string_view source) { return classify(source, Blocks(newline_of(source))); }

// Both lines must occur once in the raw text, be active at their depth and stand between the
// expected neighbours. Only then are they cut.
Result<std::string> remove_exact_legacy_patch(std::string_view source) {
  const Blocks b(newline_of(source));
  TRY(require_exactly_once(source, b.legacy_import, "earlier CR west-panel import"));
  TRY(require_exactly_once(source, b.legacy_call, "earlier CR west-panel sync call"));
  const std::size_t import = TRY(require_active_occurrence(source, b.legacy_import, "earlier CR west-panel import", 0));
  const std::size_t call = TRY(require_active_occurrence(source, b.legacy_call, "earlier CR west-panel sync call", 2));
  // The import must be followed by one blank line and the class header. The blank line serves the
  // check but isn't in the removed range.
  TRY(require_exactly_once(source, b.legacy_import + b.nl + b.class_header, "earlier CR west-panel import placement"));
  TRY(require_exactly_once(source, b.minimized_update + b.legacy_call + std::string(kCenterLine),
                           "earlier CR west-panel sync call placement"));
  return remove_ranges(source, {ByteRange{import, import + b.legacy_import.size()},
                                ByteRange{call, call + b.legacy_call.size()}});
}

Status reject_legacy_patch_tokens(std::string_view source) {
  if (contains_legacy_test_tokens(source)) {
    return refusal("Minimal UI Theme found an incomplete or mixed earlier CR west-panel patch");
  }
  return ok();
}

// Plain substring search, so a mention in a comment counts as well. This errs towards refusing a
// source over treating it as unpatched.
bool contains_legacy_test_tokens(std::string_view text) {
  return std::any_of(kLegacyTokens.begin(), kLegacyTokens.end(),
                     [&](std::string_view token) { return text.find(token) != std::string_view::npos; });
}

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const std::vector<std::string>& accepted_earlier_helper_texts() {
  static const std::vector<std::string> texts = [] {
    // Doubled braces are fmt's escape for literal ones. The two single pairs take the lines in
    // which the accepted texts differ.
    const auto render = [](std::string_view margin_left, std::string_view test) {
      return fmt::format(
          "import {{GwDomNode}} from \"../types/gwTypes\";\n"
          "\n"
          "export function syncAbsoluteWestPanelOffsets (westPanel: GwDomNode): void {{\n"
          "  const northPanel = document.getElementById(\"gw-north-panel\");\n"
          "  const centerPanel = document.getElementById(\"gw-center-panel\");\n"
          "  const isAbsolute = window.getComputedStyle(westPanel).position === \"absolute\";\n"
          "{}\n"
          "\n"
          "  const updateOffset = (panel: HTMLElement): void => {{\n"
          "{}\n"
          "      panel.style.marginLeft = marginLeft;\n"
          "    }} else {{\n"
          "      panel.style.removeProperty(\"margin-left\");\n"
          "    }}\n"
          "  }};\n"
          "\n"
          "  if (northPanel) {{\n"
          "    updateOffset(northPanel);\n"
          "  }}\n"
          "\n"
          "  if (centerPanel) {{\n"
          "    updateOffset(centerPanel);\n"
          "  }}\n"
          "}}\n",
          margin_left, test);
    };
    return std::vector<std::string>{
        render("  const marginLeft = westPanel.getBoundingClientRect().width + \"px\";", "    if (isAbsolute) {"),
        render("  const marginLeft = isAbsolute ? westPanel.getBoundingClientRect().width + \"px\" : null;",
               "    if (marginLeft) {"),
    };
  }();
  return texts;
}

// Returns a snapshot only for a source it fully recognises. In the managed and earlier cases
// clean_source is the text without the patch, and that text must pass classify just as an
// untouched source does.
Result<WestPanelSnapshot> parse_west_panel_snapshot(std::string_view source,
                                                    const std::optional<std::string>& earlier_helper) {
  const Blocks b(newline_of(source));
  const std::optional<ByteRange> helper = TRY(exact_managed_range(source, kHelperBegin, kHelperEnd, b.helper));
  const std::optional<ByteRange> sync = TRY(exact_managed_range(source, kSyncBegin, kSyncEnd, b.sync));
  // The live block can't go through exact_managed_range because two forms of it are accepted.
  std::optional<ByteRange> live;
  bool live_current = false;
  const std::size_t live_begins = count(source, kLiveBegin);
  const std::size_t live_ends = count(source, kLiveEnd);
  if (live_begins == 1 && live_ends == 1) {
    const std::size_t current = count(source, b.live_current);
    const std::size_t earlier = count(source, b.live_earlier);
    // One marker pair with neither form inside means the block was edited.
    if (current + earlier != 1) {
      return refusal("Minimal UI Theme west-panel ownership markers contain edited, mixed, or foreign TypeScript");
    }
    live_current = current == 1;
    const std::string& form = live_current ? b.live_current : b.live_earlier;
    const std::size_t at = source.find(form);
    live = ByteRange{at, at + form.size()};
  } else if (live_begins != 0 || live_ends != 0) {
    return refusal("Minimal UI Theme found malformed or duplicate west-panel ownership markers");
  }

  WestPanelSnapshot snapshot;
  snapshot.source = std::string(source);
  const auto incomplete = [] {
    return refusal("Minimal UI Theme found an incomplete managed west-panel patch; refusing to rewrite gwWestPanel.ts");
  };
  if (helper) {
    if (!sync) return incomplete();
    // An exact block could still sit in a comment or string, where removing or keeping it would
    // mean something else, so its start must be active code at the right depth.
    TRY(ensure_point(source, helper->start, "managed west-panel helper", 0));
    TRY(ensure_point(source, sync->start, "managed west-panel sync call", 2));
    TRY(require_exactly_once(source, b.helper + b.class_header, "managed helper placement"));
    TRY(require_exactly_once(source, b.minimized_update + b.sync + std::string(kCenterLine), "managed sync placement"));
    std::vector<ByteRange> ranges = {*helper, *sync};
    if (live) {
      TRY(ensure_active_depth(source, live->start));
      const std::string found(source.substr(live->start, live->end - live->start));
      // The block must fill the gap between the drag method's first statement and its closing
      // brace, with nothing else in between.
      TRY(require_exactly_once(source, b.plain_drag_head + found + "  }", "managed live drag placement"));
      ranges.push_back(*live);
    }
    // The remaining checks run on the stripped text, since classify refuses managed content.
    snapshot.clean_source = remove_ranges(source, ranges);
    TRY(reject_legacy_patch_tokens(snapshot.clean_source));
    snapshot.needs_live_drag = TRY(classify(snapshot.clean_source, b));
    if (!snapshot.needs_live_drag && live) {
      return refusal("Minimal UI Theme found duplicate managed live drag sizing in gwWestPanel.ts");
    }
    if (snapshot.needs_live_drag && !live) {
      return refusal("Minimal UI Theme found a managed west-panel patch without its live drag sizing; refusing to "
                     "rewrite gwWestPanel.ts");
    }
    snapshot.has_managed_patch = true;
    // With the earlier live form, live_current is false and needs_live_drag is true, so the patch
    // is not current and enabling will rebuild it. If the source sizes the panel by itself, helper
    // and sync are enough.
    snapshot.patch_current = live_current || !snapshot.needs_live_drag;
    return snapshot;
  }
  // Without the helper, a leftover sync call or live block is half a patch.
  if (sync || live) return incomplete();
  if (!contains_legacy_test_tokens(source)) {
    snapshot.clean_source = snapshot.source;
    snapshot.needs_live_drag = TRY(classify(source, b));
    return snapshot;
  }
  // The import points to a separate helper file, so the patch is recognised only together with
  // that file's text, compared byte for byte.
  if (!earlier_helper) {
    return refusal("Minimal UI Theme found the earlier CR west-panel import without its exact helper file");
  }
  const auto& accepted = accepted_earlier_helper_texts();
  if (std::find(accepted.begin(), accepted.end(), *earlier_helper) == accepted.end()) {
    return refusal("Minimal UI Theme found an edited earlier CR west-panel helper; refusing to claim it");
  }
  snapshot.clean_source = TRY(remove_exact_legacy_patch(source));
  // This patch is accepted only on a source whose drag handler already sizes the panel. A plain
  // handler, for which classify returns true, is refused.
  if (TRY(classify(snapshot.clean_source, b))) {
    return refusal("Minimal UI Theme earlier CR west-panel patch does not match the supported live-drag source");
  }
  // Marked current so that enabling leaves it in place; has_managed_patch stays false because the
  // text holds no managed blocks.
  snapshot.patch_current = true;
  snapshot.has_earlier_patch = true;
  return snapshot;
}

// Works purely on the snapshot. Enabling a patch that is already current returns the source
// unchanged, so repeated calls report no change.
Result<std::pair<std::string, bool>> render_west_panel_source(const WestPanelSnapshot& snapshot, bool enable) {
  std::string target;
  if (!enable) {
    target = snapshot.has_managed_patch || snapshot.has_earlier_patch ? snapshot.clean_source : snapshot.source;
  } else if (snapshot.patch_current || snapshot.has_earlier_patch) {
    target = snapshot.source;
  } else {
    const Blocks b(newline_of(snapshot.source));
    // An outdated managed patch is rebuilt from the clean text, which avoids inserting a second
    // set of blocks beside the old one.
    const std::string& base = snapshot.has_managed_patch ? snapshot.clean_source : snapshot.source;
    TRY(require_exactly_once(base, b.class_header, "Zedorizid west-panel class"));
    const std::size_t header = base.find(b.class_header);
    target = base.substr(0, header) + b.helper + base.substr(header);
    target = TRY(insert_after_exact(target, b.minimized_update, b.sync, "Zedorizid west-panel minimized-class update"));
    if (snapshot.needs_live_drag) {
      target = TRY(insert_after_exact(target, b.plain_drag_head, b.live_current, "Zedorizid west-panel drag method head"));
    }
    // The result must be recognised by the same parser that will meet it next time; otherwise it
    // could be neither updated nor removed. No helper text is passed because the clean text was
    // already checked for tokens of the earlier patch.
    const WestPanelSnapshot verified = TRY(parse_west_panel_snapshot(target, std::nullopt));
    if (!verified.has_managed_patch || !verified.patch_current) {
      return refusal("Minimal UI Theme could not verify the generated west-panel patch");
    }
  }
  // Computed before target is moved into the pair.
  const bool changed = target != snapshot.source;
  return std::pair<std::string, bool>(std::move(target), changed);
}

}  // namespace velmora::theme::minimal_west_panel
