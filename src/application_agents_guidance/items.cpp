/*
 * Finds, classifies and rewrites the marked regions of AGENTS.md text. Regions are located by
 * counting exact marker strings, and more than one match of a marker is an error rather than a
 * guess. The state functions build on those counts, the layout check compares the resulting ranges
 * with each other, and the edits splice new text into them. A byte range holds only for the text
 * it was computed from, so code that edits must search again before the next edit. Rendered blocks
 * are looked up by catalog position and must therefore be in catalog order.
 */
#include "application_agents_guidance/items.hpp"

#include <vector>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::application_agents_guidance {
namespace {

// For the velmora prefix, the key incremental-build and the suffix start, this yields
// velmora:incremental-build-guidance:start inside an HTML comment. These strings are stored in
// users' files, so a changed format would leave existing blocks unrecognised.
std::string marker(std::string_view prefix, std::string_view key, std::string_view suffix) {
  return fmt::format("<!-- {}:{}-guidance:{} -->", prefix, key, suffix);
}

// `key` goes into the markers and `id` into lookups, and they may differ: application-runtime uses
// application-agents in its markers. Changing a key cuts the item off from regions already
// written, even if its id stays.
GuidanceItemDefinition definition(std::string_view id, std::string_view key, std::string_view title,
                                  std::string_view category, std::string_view summary, std::string_view label) {
  return GuidanceItemDefinition{
      .id = std::string(id),
      .title = std::string(title),
      .category = std::string(category),
      .summary = std::string(summary),
      .start_marker = marker("velmora", key, "start"),
      .end_marker = marker("velmora", key, "end"),
      .disabled_marker = marker("velmora", key, "disabled"),
      .legacy_start_marker = marker("pellbrook", key, "start"),
      .legacy_end_marker = marker("pellbrook", key, "end"),
      .legacy_disabled_marker = marker("pellbrook", key, "disabled"),
      .label = std::string(label),
  };
}

// `first` is npos while `count` is zero, so callers check the count before using it as an offset.
struct Occurrences {
  std::size_t count = 0;
  std::size_t first = std::string_view::npos;
};

// The search resumes after each match, so matches at 10 and 90 give a count of 2 and a first of
// 10. `needle` must not be empty: the position would then never advance.
Occurrences count(std::string_view text, std::string_view needle) {
  Occurrences found;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    if (found.count++ == 0) found.first = at;
  }
  return found;
}

// `what` is a runtime format string, so the compiler does not check it. It may use two
// placeholders, filled with the label and then the path; a third would throw.
VelmoraError item_error(std::string_view what, const GuidanceItemDefinition& item, const std::filesystem::path& path) {
  return VelmoraError::message(fmt::format(fmt::runtime(what), item.label, paths::display(path)));
}

// Needs start <= end <= text.size(). Replacing {2, 4} of "abcdef" with "X" gives "abXef", and an
// empty replacement deletes the range.
std::string replace_range(std::string_view text, ByteRange range, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() - (range.end - range.start) + replacement.size());
  out.append(text.substr(0, range.start));
  out.append(replacement);
  out.append(text.substr(range.end));
  return out;
}

const GuidanceItemDefinition& item_named(std::string_view id) {
  for (const auto& item : guidance_items()) {
    if (item.id == id) return item;
  }
  return guidance_items().front();  // unreachable: every caller names a catalog id
}

}  // namespace

// Built once, on first use, and never moved afterwards. The pointers from `guidance_item_by_id`
// and the index arithmetic below rely on these stable addresses.
const std::array<GuidanceItemDefinition, kGuidanceItemCount>& guidance_items() {
  static const std::array<GuidanceItemDefinition, kGuidanceItemCount> items = {
      definition("application-runtime", "application-agents", "Application and JDK", "Runtime",
                 "Use only the selected IntelliJ Application and app-resolved Java runtime.",
                 "Application runtime guidance"),
      definition("incremental-build", "incremental-build", "Incremental Build", "Build",
                 "Use the safe headless Gradle equivalent only when Build Accelerator is inactive.",
                 "Incremental build guidance"),
      definition("build-accelerator", "build-accelerator", "Build Accelerator", "Build",
                 "Compile changed code through the IDE-like JPS/Gosu broker without a routine full Build and sync.",
                 "Build Accelerator guidance"),
      definition("gosu-property-null-safety", "gosu-property-null-safety", "Gosu Property Null Safety", "Gosu",
                 "Treat Gosu property access as null-safe and evaluate downstream operations separately.",
                 "Gosu property null-safety guidance"),
      definition("boolean-comparisons", "boolean-comparisons", "Boolean Comparisons", "Gosu",
                 "Avoid redundant true/false comparisons for values already known to be boolean.",
                 "Boolean comparison guidance"),
      definition("zedorizid-ust-reading", "zedorizid-ust-reading", "Zedorizid UST Reading", "UST",
                 "Read authoritative UST workbook slices without inventing requirements from secondary evidence.",
                 "Zedorizid UST reading guidance"),
  };
  return items;
}

// The index comes from the address, not the id, so `item` must refer to the catalog entry itself.
// A copy of a definition would give a meaningless index.
std::size_t guidance_item_index(const GuidanceItemDefinition& item) {
  return static_cast<std::size_t>(&item - guidance_items().data());
}

// The match is case-sensitive. Ids are collected along the way only for the message, which is
// reached once the whole catalog has been passed and so lists every id.
Result<const GuidanceItemDefinition*> guidance_item_by_id(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  std::vector<std::string_view> ids;
  for (const auto& item : guidance_items()) {
    if (item.id == trimmed) return &item;
    ids.push_back(item.id);
  }
  return VelmoraError::message(
      fmt::format("unknown AGENTS guidance item `{}`; expected one of {}", trimmed, fmt::join(ids, ", ")));
}

std::string_view state_name(GuidanceItemState state) noexcept {
  // There is no default case, so a compiler can warn when a new state is left out. Missing leaves
  // the switch for the final return.
  switch (state) {
    case GuidanceItemState::Enabled:
      return "enabled";
    case GuidanceItemState::Disabled:
      return "disabled";
    case GuidanceItemState::Missing:
      break;
  }
  return "missing";
}

Result<std::optional<ByteRange>> managed_block_range(std::string_view text, const GuidanceItemDefinition& item,
                                                     const std::filesystem::path& agents_path) {
  const Occurrences starts = count(text, item.start_marker);
  const Occurrences ends = count(text, item.end_marker);
  // Only no markers or exactly one pair gets through. A lone start (1 and 0) and two complete
  // blocks (2 and 2) are both refused, because the owned bytes could not be told from the user's.
  if (starts.count != ends.count || starts.count >= 2) {
    return item_error("cannot inspect {} because AGENTS.md `{}` contains ambiguous managed markers", item, agents_path);
  }
  if (starts.count == 0) return std::optional<ByteRange>();
  // Without this check a reversed pair could yield an end before its start, and the length
  // arithmetic in `replace_range` would wrap.
  if (ends.first < starts.first) {
    return item_error("cannot inspect {} because AGENTS.md `{}` has invalid managed marker order", item, agents_path);
  }
  // The range includes both markers: a 40-byte end marker found at 100 gives an end of 140.
  return std::optional<ByteRange>(ByteRange{starts.first, ends.first + item.end_marker.size()});
}

// An item is either active or disabled, never both. A file holding a block and a disabled marker
// for the same item is an error, so neither silently wins.
Result<GuidanceItemState> guidance_item_state(std::string_view text, const GuidanceItemDefinition& item,
                                              const std::filesystem::path& agents_path) {
  const std::optional<ByteRange> region = TRY(managed_block_range(text, item, agents_path));
  const Occurrences disabled = count(text, item.disabled_marker);
  if (disabled.count >= 2) {
    return item_error("cannot inspect {} because AGENTS.md `{}` contains ambiguous disabled markers", item, agents_path);
  }
  if (region && disabled.count == 1) {
    return item_error("cannot inspect {} because AGENTS.md `{}` contains both active and disabled markers", item,
                      agents_path);
  }
  if (region) return GuidanceItemState::Enabled;
  return disabled.count == 1 ? GuidanceItemState::Disabled : GuidanceItemState::Missing;
}

// Applies the same rules to the legacy markers, but also returns the range, since migration must
// replace a disabled marker as well as a full block. No legacy marker at all gives an empty
// optional.
Result<std::optional<LegacyGuidanceRegion>> legacy_guidance_item_state(std::string_view text,
                                                                       const GuidanceItemDefinition& item,
                                                                       const std::filesystem::path& agents_path) {
  const Occurrences starts = count(text, item.legacy_start_marker);
  const Occurrences ends = count(text, item.legacy_end_marker);
  const Occurrences disabled = count(text, item.legacy_disabled_marker);
  if (starts.count != ends.count || starts.count >= 2 || disabled.count >= 2) {
    return item_error("cannot migrate {} because AGENTS.md `{}` contains ambiguous legacy managed markers", item,
                      agents_path);
  }
  if (starts.count == 0) {
    if (disabled.count == 0) return std::optional<LegacyGuidanceRegion>();
    // A disabled item owns only its marker: 50 bytes found at 200 give the range {200, 250}.
    return std::optional<LegacyGuidanceRegion>(LegacyGuidanceRegion{
        GuidanceItemState::Disabled, ByteRange{disabled.first, disabled.first + item.legacy_disabled_marker.size()}});
  }
  if (disabled.count == 1) {
    return item_error("cannot migrate {} because AGENTS.md `{}` contains both active and disabled legacy markers", item,
                      agents_path);
  }
  if (ends.first < starts.first) {
    return item_error("cannot migrate {} because AGENTS.md `{}` has invalid legacy managed marker order", item,
                      agents_path);
  }
  return std::optional<LegacyGuidanceRegion>(LegacyGuidanceRegion{
      GuidanceItemState::Enabled, ByteRange{starts.first, ends.first + item.legacy_end_marker.size()}});
}

std::string guidance_block_content(std::string_view block, const GuidanceItemDefinition& item) {
  std::string_view body = block;
  // Markers are stripped only as a pair; a block lacking either one is just trimmed. The size
  // condition keeps the two removals from overlapping, as removing more than the view holds is
  // undefined.
  if (body.starts_with(item.start_marker) && body.size() >= item.start_marker.size() + item.end_marker.size() &&
      body.ends_with(item.end_marker)) {
    body.remove_prefix(item.start_marker.size());
    body.remove_suffix(item.end_marker.size());
  }
  return std::string(text::trim(body));
}

Result<std::string> upsert_marked_block(std::string_view text, std::string_view block,
                                        const GuidanceItemDefinition& item, const std::filesystem::path& agents_path) {
  const std::optional<ByteRange> region = TRY(managed_block_range(text, item, agents_path));
  // The old markers are replaced along with the body, so `block` must bring its own pair. Without
  // it the next call would find no region and append a second copy.
  if (region) return replace_range(text, *region, block);
  return append_managed_block(text, block);
}

std::string append_managed_block(std::string_view text, std::string_view appended) {
  // Text of nothing but whitespace is replaced, so a new file does not begin with blank lines.
  if (text::trim(text).empty()) return std::string(appended) + "\n";
  std::string out(text);
  // Adds only the line feeds still needed for one blank line: two after "a", one after "a" with a
  // line feed, none when the text already ends in two.
  if (!out.ends_with('\n')) {
    out += "\n\n";
  } else if (!out.ends_with("\n\n")) {
    out += '\n';
  }
  out.append(appended);
  out += '\n';
  return out;
}

// First gathers each item's current and legacy range, failing on the first item with bad markers,
// then compares the ranges pairwise. Overlap matters because replacing one region would then
// destroy part of another.
Status validate_managed_guidance_layout(std::string_view text, const std::filesystem::path& agents_path) {
  struct Recorded {
    const GuidanceItemDefinition* item;
    std::string_view kind;
    ByteRange range;
  };
  std::vector<Recorded> ranges;
  for (const auto& item : guidance_items()) {
    const GuidanceItemState state = TRY(guidance_item_state(text, item, agents_path));
    if (state == GuidanceItemState::Enabled) {
      // The Enabled state proves that a region exists, so the optional can be dereferenced without
      // a further check.
      const std::optional<ByteRange> region = TRY(managed_block_range(text, item, agents_path));
      ranges.push_back({&item, "current active", *region});
    } else if (state == GuidanceItemState::Disabled) {
      // Disabled means the marker occurs exactly once, so this search cannot return npos.
      const std::size_t at = text.find(item.disabled_marker);
      ranges.push_back({&item, "current disabled", ByteRange{at, at + item.disabled_marker.size()}});
    }
    const std::optional<LegacyGuidanceRegion> legacy = TRY(legacy_guidance_item_state(text, item, agents_path));
    if (legacy) {
      ranges.push_back(
          {&item, legacy->state == GuidanceItemState::Enabled ? "legacy active" : "legacy disabled", legacy->range});
    }
  }
  // Each item adds at most one current and one legacy range, so six items give at most 12 ranges
  // and 66 pairs.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    for (std::size_t j = i + 1; j < ranges.size(); ++j) {
      const Recorded& a = ranges[i];
      const Recorded& b = ranges[j];
      // Ends are exclusive, so neighbours {0, 50} and {50, 80} are accepted, while {20, 40} inside
      // {0, 100} is refused.
      if (a.range.start < b.range.end && b.range.start < a.range.end) {
        return VelmoraError::message(
            fmt::format("cannot inspect AGENTS guidance because AGENTS.md `{}` contains overlapping or nested managed "
                        "items `{}` ({}) and `{}` ({})",
                        paths::display(agents_path), a.item->id, a.kind, b.item->id, b.kind));
      }
    }
  }
  return ok();
}

Result<std::string> migrate_transitional_build_accelerator_item(const RenderedBlocks& blocks, std::string_view text,
                                                                const std::filesystem::path& agents_path) {
  // Layout comes first, so the single-item edits below cannot cut into another item's region.
  TRY(validate_managed_guidance_layout(text, agents_path));
  const GuidanceItemDefinition& incremental = item_named("incremental-build");
  const GuidanceItemDefinition& accelerator = item_named("build-accelerator");
  const GuidanceItemState incremental_state = TRY(guidance_item_state(text, incremental, agents_path));
  const GuidanceItemState accelerator_state = TRY(guidance_item_state(text, accelerator, agents_path));
  // An accelerator item that already has a state is left as it is. This also makes a repeated run
  // harmless, because a split gives the item its own markers.
  if (accelerator_state != GuidanceItemState::Missing) return std::string(text);
  // A disabled Incremental Build passes its state on: the accelerator gets a disabled marker too
  // and is not left Missing.
  if (incremental_state == GuidanceItemState::Disabled) {
    const std::size_t at = text.find(incremental.disabled_marker);
    return replace_range(text, ByteRange{at, at + incremental.disabled_marker.size()},
                         incremental.disabled_marker + "\n\n" + accelerator.disabled_marker);
  }
  if (incremental_state == GuidanceItemState::Enabled) {
    const std::optional<ByteRange> region = TRY(managed_block_range(text, incremental, agents_path));
    if (!text::is_char_boundary(text, region->start) || !text::is_char_boundary(text, region->end)) {
      return VelmoraError::message("transitional Build Accelerator guidance range is invalid");
    }
    const std::string_view body = text.substr(region->start, region->end - region->start);
    // The heading is what identifies the combined block. An Incremental Build block without it is
    // returned unchanged, and the accelerator stays Missing.
    if (body.find("## Zedorizid Build Accelerator Rule") != std::string_view::npos) {
      // The whole region gives way to two freshly rendered blocks, so edits made between the old
      // markers are not carried over.
      return replace_range(text, *region,
                           blocks[guidance_item_index(incremental)] + "\n\n" + blocks[guidance_item_index(accelerator)]);
    }
  }
  return std::string(text);
}

Result<std::string> migrate_legacy_guidance_items(const RenderedBlocks& blocks, std::string_view text,
                                                  const std::filesystem::path& agents_path) {
  std::string current(text);
  for (const auto& item : guidance_items()) {
    // Searches `current`, not `text`, because replacements for earlier items may have shifted the
    // offsets.
    const std::optional<LegacyGuidanceRegion> legacy = TRY(legacy_guidance_item_state(current, item, agents_path));
    if (!legacy) continue;
    const GuidanceItemState before = TRY(guidance_item_state(current, item, agents_path));
    std::string replacement;
    // With no current region, the legacy one becomes a rendered block or a disabled marker,
    // whichever matches its state. Otherwise `replacement` stays empty and the legacy region is
    // deleted, so the current state wins.
    if (before == GuidanceItemState::Missing) {
      replacement = legacy->state == GuidanceItemState::Enabled ? blocks[guidance_item_index(item)] : item.disabled_marker;
    }
    current = replace_range(current, legacy->range, replacement);
    if (before != GuidanceItemState::Missing) {
      // Deleting a legacy block also deletes current markers nested in it, which would turn
      // Enabled into Missing, for example. The comparison catches that and returns an error,
      // leaving the caller's text untouched.
      const GuidanceItemState after = TRY(guidance_item_state(current, item, agents_path));
      if (after != before) {
        return item_error("cannot migrate {} because AGENTS.md `{}` nests current markers inside a legacy block", item,
                          agents_path);
      }
    }
  }
  return current;
}

}  // namespace velmora::application_agents_guidance
