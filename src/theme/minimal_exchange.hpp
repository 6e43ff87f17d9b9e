#pragma once
// Guarded changes of the Minimal UI Theme's bound project entries: compare-replace through a
// private temporary sibling and an atomic exchange of the two names, proven on both names
// afterwards and undone by a guarded exchange-back; an exact rename to a fixed staging name and
// back; and the proof that a named entry still has a recorded identity and exact contents. Every
// step goes through the bound parent descriptor; an entry that holds neither the system's bytes
// nor the recorded pre-image is an external edit and is kept.

#include <functional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "theme/minimal_bound_target.hpp"

namespace velmora::theme::minimal {

enum class ExchangeBackOutcome {
  restored,                    // pre-image back, our replacement removed
  restored_kept_untrusted,     // pre-image back, the foreign entry kept under the temporary name
  replacement_removed_unproven  // our replacement removed, the unproven entry put back under the target name
};

// Runs right after the exchange, before the two names are proven (tests replace an entry there).
using ExchangeStageHook = std::function<void(const UnixBoundTarget& target, std::string_view temporary_name)>;

Status atomic_compare_replace_bound(const UnixBoundTarget& target, std::string_view expected,
                                   std::string_view replacement, std::string_view label,
                                   const ExchangeStageHook& hook = {});
// The same without the directory-chain revalidations, for rollbacks.
Status atomic_compare_replace_bound_for_rollback(const UnixBoundTarget& target, std::string_view expected,
                                                 std::string_view replacement, std::string_view label,
                                                 const ExchangeStageHook& hook = {});

Result<ExchangeBackOutcome> rollback_bound_exchange(const UnixBoundTarget& target, std::string_view temporary_name,
                                                    const TargetIdentity& replacement_identity,
                                                    const TargetIdentity& pre_image_identity,
                                                    std::string_view replacement, std::string_view pre_image);

Status verify_bound_regular_entry(const UnixBoundTarget& target, std::string_view name,
                                  const std::filesystem::path& display_path, const TargetIdentity& identity,
                                  std::string_view image);
Result<bool> bound_regular_entry_matches(const UnixBoundTarget& target, std::string_view name,
                                         const std::filesystem::path& display_path, const TargetIdentity& identity,
                                         std::string_view image);

// Moves `active_name` of the target's directory to `staging_name` when it holds `expected`.
Status rename_bound_exact(const UnixBoundTarget& target, std::string_view active_name, std::string_view staging_name,
                          std::string_view expected, std::string_view label, bool revalidate);
Status restore_moved_bound_entry(const UnixBoundTarget& target, std::string_view moved_name,
                                 std::string_view active_name, std::string_view label);

}  // namespace velmora::theme::minimal
