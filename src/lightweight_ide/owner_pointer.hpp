#pragma once
// The project's profile ownership pointer ".velmora-lightweight-ide-owner.json" in
// `.idea/settings`: which Studio profile holds the project's Lightweight IDE state. A private
// file (0600, at most 16384 bytes) created once and never overwritten, verified by reading it
// back, compared byte for byte before each further step and removed only with the bytes read.

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"

namespace velmora::lightweight_ide {

inline constexpr std::string_view kOwnerPointerSchema = "lightweight_ide_owner.v1";

struct LightweightIdeOwnerPointer {
  std::string schema_version{kOwnerPointerSchema};
  std::string project_root_id;
  std::string profile_config_relative_path;
  std::string profile_config_id;
  bool operator==(const LightweightIdeOwnerPointer&) const = default;
};

struct LoadedOwnerPointer {
  LightweightIdeOwnerPointer pointer;
  std::string text;  // exactly as read
};

Result<std::optional<LoadedOwnerPointer>> read_owner_pointer(const LightweightIdeContext& context);

// The context of the profile the pointer names; every failure is the "internally inconsistent"
// refusal naming the pointer's path.
Result<LightweightIdeContext> resolve_owner_context(const LightweightIdeContext& context,
                                                    const LightweightIdeOwnerPointer& pointer);

// Creates the pointer to `owner`'s profile (never overwriting one) and returns it as read back.
Result<LoadedOwnerPointer> persist_owner_pointer(const LightweightIdeContext& project,
                                                 const LightweightIdeContext& owner);

// The file is exactly as expected (both absent, or the same bytes); `stage` names the step.
Status ensure_owner_pointer_unchanged(const LightweightIdeContext& context,
                                      const std::optional<LoadedOwnerPointer>& expected, std::string_view stage);

Status remove_owner_pointer_if_unchanged(const LightweightIdeContext& context, std::string_view expected_text);

}  // namespace velmora::lightweight_ide
