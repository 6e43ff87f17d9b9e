#pragma once
// The six guidance items of a project's AGENTS.md and the marked regions the engine owns in it.
//
// The file belongs to the user: only the region between an item's start and end markers (or
// its disabled marker) is ours, and every other byte is kept. Everything here is pure text
// work over the caller's string; it never changes its argument and returns new text or an
// error. `agents_path` only fills messages.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::application_agents_guidance {

struct GuidanceItemDefinition {
  std::string id;
  std::string title;
  std::string category;
  std::string summary;
  std::string start_marker;
  std::string end_marker;
  std::string disabled_marker;
  std::string legacy_start_marker;
  std::string legacy_end_marker;
  std::string legacy_disabled_marker;
  std::string label;
};

inline constexpr std::size_t kGuidanceItemCount = 6;

// The catalog, in the order of every loop, report and append.
const std::array<GuidanceItemDefinition, kGuidanceItemCount>& guidance_items();
// The catalog position of an item of the catalog.
std::size_t guidance_item_index(const GuidanceItemDefinition& item);

// The definition whose id equals the trimmed argument; otherwise
// "unknown AGENTS guidance item `{}`; expected one of {}".
Result<const GuidanceItemDefinition*> guidance_item_by_id(std::string_view id);

enum class GuidanceItemState { Enabled, Disabled, Missing };
std::string_view state_name(GuidanceItemState state) noexcept;  // "enabled", "disabled", "missing"

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

struct LegacyGuidanceRegion {
  GuidanceItemState state = GuidanceItemState::Enabled;  // Enabled or Disabled
  ByteRange range;
};

// The item's owned region between its current start and end markers, or none.
Result<std::optional<ByteRange>> managed_block_range(std::string_view text, const GuidanceItemDefinition& item,
                                                     const std::filesystem::path& agents_path);
Result<GuidanceItemState> guidance_item_state(std::string_view text, const GuidanceItemDefinition& item,
                                              const std::filesystem::path& agents_path);
Result<std::optional<LegacyGuidanceRegion>> legacy_guidance_item_state(std::string_view text,
                                                                       const GuidanceItemDefinition& item,
                                                                       const std::filesystem::path& agents_path);

// A rendered block without its markers, trimmed: what the catalog shows.
std::string guidance_block_content(std::string_view block, const GuidanceItemDefinition& item);

// The text with the item's region replaced by `block`, or with `block` appended.
Result<std::string> upsert_marked_block(std::string_view text, std::string_view block,
                                        const GuidanceItemDefinition& item, const std::filesystem::path& agents_path);
// `appended` after a blank line, the result ending in one line feed (a blank text is dropped).
std::string append_managed_block(std::string_view text, std::string_view appended);

// Refuses ambiguous markers of any item and any two managed regions (current or legacy) that overlap.
Status validate_managed_guidance_layout(std::string_view text, const std::filesystem::path& agents_path);

using RenderedBlocks = std::array<std::string, kGuidanceItemCount>;

// The earlier release's Build Accelerator rule inside the Incremental Build block, split out.
Result<std::string> migrate_transitional_build_accelerator_item(const RenderedBlocks& blocks, std::string_view text,
                                                                const std::filesystem::path& agents_path);
// Regions under the earlier generation's markers become current ones, or are deleted where
// current markers exist.
Result<std::string> migrate_legacy_guidance_items(const RenderedBlocks& blocks, std::string_view text,
                                                  const std::filesystem::path& agents_path);

}  // namespace velmora::application_agents_guidance
