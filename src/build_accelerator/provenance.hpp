#pragma once
// The recovery provenance ".velmora-build-accelerator.json" (schema "build_accelerator_state.v1"):
// what Studio's compiler-preload entry looked like before the Build Accelerator took it, the
// phase of the change in progress and the project it was written for. Strict reading (unknown,
// duplicate or mistyped fields refused), two-space JSON with one final newline, at most 65536
// bytes, replaced only by compare-and-replace against the exact bytes last read.

#include <cstdint>
#include <optional>
#include <string>

#include "build_accelerator/context.hpp"
#include "build_accelerator/preload_entry.hpp"
#include "confined_fs/replace.hpp"
#include "error/result.hpp"

namespace velmora::build_accelerator {

inline constexpr std::uint64_t kProvenanceBound = 65536;
inline constexpr std::string_view kProvenanceUpdateLabel = "updating Build Accelerator recovery provenance";

enum class BuildAcceleratorTransactionPhase : std::uint8_t { Prepared, Applied, LaunchPendingUnownedFalse };

struct BuildAcceleratorProvenance {
  std::string schema_version{"build_accelerator_state.v1"};
  std::string project_root_id;
  BuildAcceleratorTransactionPhase phase = BuildAcceleratorTransactionPhase::Prepared;
  BuildAcceleratorOriginalState original;
  bool operator==(const BuildAcceleratorProvenance&) const = default;
};

struct LoadedProvenance {
  BuildAcceleratorProvenance provenance;
  std::string bytes;
};

std::string encode_provenance(const BuildAcceleratorProvenance& provenance);
Result<std::optional<LoadedProvenance>> read_provenance_unvalidated(const BuildAcceleratorContext& context);
Result<std::optional<LoadedProvenance>> read_provenance(const BuildAcceleratorContext& context);
Status validate_provenance_shape(const BuildAcceleratorContext& context, const BuildAcceleratorProvenance& provenance,
                                 bool bound);
Status validate_provenance_entry_fragment(const std::filesystem::path& provenance_path, std::string_view entry,
                                          std::string_view value);
// Absent `expected`: the file must not exist. The new bytes.
Result<std::string> replace_provenance(const BuildAcceleratorContext& context,
                                       const std::optional<std::string>& expected,
                                       const BuildAcceleratorProvenance& provenance);
Result<std::string> replace_provenance_with_hook(const BuildAcceleratorContext& context,
                                                 const std::optional<std::string>& expected,
                                                 const BuildAcceleratorProvenance& provenance,
                                                 const confined_fs::ReplaceHook& hook);
// Removes the provenance file holding exactly `bytes`.
Status remove_provenance(const BuildAcceleratorContext& context, const std::string& bytes);
// A copied project's record, rebound to the copy once it is paired with one fully applied
// managed entry; true when it was rewritten.
Result<bool> rebind_copied_build_accelerator_provenance_with_hook(
    const std::filesystem::path& project_root, const confined_fs::ReplaceHook& hook,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::build_accelerator
