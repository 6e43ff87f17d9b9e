#pragma once
// Retiring the earlier change's two TypeScript files around the Web Resources build: they are
// moved to fixed staging names before it (test first, then helper), into retained quarantine
// entries named by the staged file's device and inode after it succeeded, and back to their own
// names exactly when the build or anything after the staging failed. Only an exactly accepted
// text is ever moved; every move is an exact rename proven before and after.

#include <string>
#include <string_view>

#include "error/result.hpp"
#include "theme/minimal_transaction.hpp"
#include "theme/minimal_ui_theme_lock.hpp"

namespace velmora::theme::minimal {

// Set just before each artifact's stage is tried; the rollback undoes exactly these.
struct LegacyStageAttempts {
  bool test = false;
  bool helper = false;
  bool any() const { return test || helper; }
};

// ".velmora.{label}-{device hex}-{inode hex}.quarantine" in the artifact's directory.
std::string legacy_artifact_quarantine_name(LegacyArtifact artifact, const TargetIdentity& staged);

Status stage_legacy_artifacts(const MinimalUiThemeTransaction& transaction, const LegacyArtifactCleanupPlan& plan,
                              LegacyStageAttempts& attempts);
Status discard_staged_legacy_artifacts(const MinimalUiThemeTransaction& transaction,
                                       const LegacyArtifactCleanupPlan& plan, const MinimalUiThemeLock& lock);
Status verify_legacy_artifacts_absent(const MinimalUiThemeTransaction& transaction);
Status restore_attempted_legacy_artifact(const MinimalUiThemeTransaction& transaction, LegacyArtifact artifact,
                                         std::string_view before);
// Puts the attempted stages back, proves the artifacts' pre-image and only then rolls the two
// sources back; when an artifact cannot be restored the sources keep the pending journal.
Status rollback_sources_and_legacy_artifacts_after_failure(
    const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_pre_image,
    std::string_view stylesheet_pending_image, const std::optional<std::string>& west_pre_image,
    const std::optional<std::string>& west_replacement, bool west_changed, const LegacyArtifactCleanupPlan& plan,
    const LegacyStageAttempts& attempts);

}  // namespace velmora::theme::minimal
