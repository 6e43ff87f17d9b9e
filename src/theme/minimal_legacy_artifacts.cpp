/*
 * Moves two earlier artifacts, a helper and a test, out of the way in stages, and brings them back
 * if the run fails. Staging renames each active file to a fixed staging name and records the
 * attempt; discarding later renames the staged file to a quarantine name instead of deleting it.
 * After a failure, the recorded attempts tell the rollback which artifacts to restore, and the
 * stylesheet and west panel sources are rolled back only once that has worked. The cleanup plan is
 * read again after the moves, so success rests on what is on disk.
 */
#include "theme/minimal_legacy_artifacts.hpp"

#include <vector>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "text/text.hpp"
#include "theme/minimal_exchange.hpp"
#include "theme/minimal_rollback.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingLabel = "staging an earlier CR Minimal UI Theme artifact";
constexpr std::string_view kRestoringLabel = "restoring an earlier CR Minimal UI Theme artifact";
constexpr std::string_view kDiscardLabel = "finishing earlier CR Minimal UI Theme cleanup";

VelmoraError artifact_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

VelmoraError descriptor_lost() {
  return artifact_refusal("Minimal UI Theme did not retain a legacy west-panel artifact descriptor");
}

const LegacyArtifactSnapshot& snapshot_of(const LegacyArtifactCleanupPlan& plan, LegacyArtifact artifact) {
  return artifact == LegacyArtifact::helper ? plan.helper : plan.test;
}

std::string_view staging_name_of(LegacyArtifact artifact) {
  return artifact == LegacyArtifact::helper ? kLegacyHelperStagingName : kLegacyTestStagingName;
}

// What the staging name must hold once staged: the earlier run's staged text, else the active one.
const std::optional<std::string>& expected_staged(const LegacyArtifactSnapshot& snapshot) {
  return snapshot.staged ? snapshot.staged : snapshot.active;
}

// An artifact with no active file is left alone and not marked as attempted, so the rollback will
// skip it.
Status stage_one(const MinimalUiThemeTransaction& transaction, LegacyArtifact artifact,
                 const LegacyArtifactSnapshot& snapshot, bool& attempted) {
  if (!snapshot.active) return ok();
  // Set before the rename, because a rename that reports failure may still have moved the entry;
  // the rollback then has to look at it.
  attempted = true;
  const auto& target = transaction.legacy_target(artifact);
  if (!target) return descriptor_lost();
  return rename_bound_exact(*target, target->entry_name(), staging_name_of(artifact), *snapshot.active, kStagingLabel,
                            true);
}

// The post-move proof of a quarantine rename.
Status prove_quarantined(const UnixBoundTarget& target, std::string_view staging, const std::string& quarantine,
                         const TargetIdentity& staged_identity, std::string_view expected,
                         const MinimalUiThemeLock& lock) {
  if (!TRY(target.entry_is_absent(staging))) {
    return artifact_refusal(fmt::format("Minimal UI Theme staged source reappeared while {}", kDiscardLabel));
  }
  TRY(target.revalidate_path_chain());
  if (TRY(target.entry_is_absent(quarantine))) {
    return artifact_refusal(
        fmt::format("Minimal UI Theme retained quarantine entry disappeared while {}", kDiscardLabel));
  }
  const fs::path shown = target.path().parent_path() / quarantine;
  const OpenedEntry opened = TRY(target.open_regular_entry(quarantine, shown));
  const std::string bytes = TRY(read_bounded_open_file(opened.descriptor.get(), shown, opened.metadata));
  // The name, the opened file and the bytes must all agree with what was read under the staging
  // name, so neither a swapped nor an edited entry passes.
  if (TRY(target.entry_identity(quarantine)) != staged_identity ||
      TargetIdentity::of(opened.metadata) != staged_identity || bytes != expected || !text::is_valid_utf8(bytes)) {
    return artifact_refusal(fmt::format("Minimal UI Theme retained quarantine entry changed while {}", kDiscardLabel));
  }
  TRY(target.sync_parent());
  TRY(target.revalidate_path_chain());
  // The lock is checked last, so success also means that it still held after the move was synced.
  return lock.revalidate();
}

// Moves a staged artifact to quarantine after comparing it with `expected`. It can be repeated:
// once the staging name is empty there is nothing left to do.
Status discard_one(const MinimalUiThemeTransaction& transaction, LegacyArtifact artifact,
                   const std::optional<std::string>& expected, const MinimalUiThemeLock& lock) {
  const auto& target = transaction.legacy_target(artifact);
  if (!target) return descriptor_lost();
  TRY(lock.revalidate());
  TRY(target->revalidate_path_chain());
  const std::string_view staging = staging_name_of(artifact);
  if (TRY(target->entry_is_absent(staging))) return ok();
  // A staged entry without a recorded text cannot be compared with anything, so it stays where it
  // is.
  if (!expected) {
    return artifact_refusal(
        fmt::format("Minimal UI Theme lost the exact staged artifact snapshot while {}", kDiscardLabel));
  }
  const fs::path staged_path = target->path().parent_path() / std::string(staging);
  const OpenedEntry opened = TRY(target->open_regular_entry(staging, staged_path));
  const std::string bytes = TRY(read_bounded_open_file(opened.descriptor.get(), staged_path, opened.metadata));
  const TargetIdentity staged_identity = TargetIdentity::of(opened.metadata);
  // The second identity lookup by name shows that the staging name still leads to the file just
  // read.
  if (bytes != *expected || TRY(target->entry_identity(staging)) != staged_identity) {
    return artifact_refusal(fmt::format("refusing to quarantine `{}` while {}: it changed after inspection",
                                        paths::display(staged_path), kDiscardLabel));
  }
  const std::string quarantine = legacy_artifact_quarantine_name(artifact, staged_identity);
  // The quarantine name is derived from the file's own device and inode, so an entry already there
  // is a conflict and is not overwritten.
  if (!TRY(target->entry_is_absent(quarantine))) {
    return artifact_refusal(fmt::format(
        "Minimal UI Theme found a conflicting retained quarantine entry while {}; both project entries were preserved",
        kDiscardLabel));
  }
  // The lock and directory chain are checked again here because the reads above took time and the
  // rename is the first change.
  TRY(lock.revalidate());
  TRY(target->revalidate_path_chain());
  TRY(target->rename_entry_noreplace(staging, quarantine));
  const Status proven = prove_quarantined(*target, staging, quarantine, staged_identity, *expected, lock);
  if (proven) return ok();
  const std::string cause = proven.error().text();
  // Puts the entry back under its staging name, where a later discard looks for it. If that fails,
  // it stays in quarantine and the message gives both causes.
  if (auto restored = restore_moved_bound_entry(*target, quarantine, staging, kDiscardLabel); !restored) {
    return artifact_refusal(fmt::format("{}; the moved entry was preserved in quarantine because its staged recovery "
                                        "name could not be safely restored ({})",
                                        cause, restored.error().text()));
  }
  return artifact_refusal(fmt::format("{}; the entry moved into quarantine was restored to its staged recovery name", cause));
}

// Requires the exact text and no staged copy beside it; an active file together with a staged one
// is not a restored state.
bool exactly_active(const LegacyArtifactSnapshot& snapshot, std::string_view text) {
  return snapshot.active && *snapshot.active == text && !snapshot.unrelated && !snapshot.staged;
}

}  // namespace

// Device and inode are written in hexadecimal: a helper on device 2049 with inode 255 becomes
// ".velmora.legacy-west-panel-helper-801-ff.quarantine". The name can thus be worked out again
// from the file's identity.
std::string legacy_artifact_quarantine_name(LegacyArtifact artifact, const TargetIdentity& staged) {
  const std::string_view label =
      artifact == LegacyArtifact::helper ? "legacy-west-panel-helper" : "legacy-west-panel-test";
  return fmt::format(".velmora.{}-{:x}-{:x}.quarantine", label, staged.device, staged.inode);
}

// Stages the test before the helper and fills `attempts` as it goes, so the flags are valid for a
// rollback even when this returns an error halfway.
Status stage_legacy_artifacts(const MinimalUiThemeTransaction& transaction, const LegacyArtifactCleanupPlan& plan,
                              LegacyStageAttempts& attempts) {
  TRY(stage_one(transaction, LegacyArtifact::test, plan.test, attempts.test));
  TRY(stage_one(transaction, LegacyArtifact::helper, plan.helper, attempts.helper));
  const LegacyArtifactCleanupPlan after = TRY(transaction.read_legacy_artifact_cleanup_plan());
  for (const auto* snapshot : {&after.test, &after.helper}) {
    if (snapshot->active || snapshot->unrelated) {
      return artifact_refusal(
          "Minimal UI Theme could not prove that earlier CR TypeScript artifacts are absent before Web Resources");
    }
  }
  for (const auto artifact : {LegacyArtifact::test, LegacyArtifact::helper}) {
    // Compares with the plan made before the moves. A file that was active must now be staged with
    // the same text, one that was already staged must be unchanged, and one that was neither must
    // still have no staged text.
    if (snapshot_of(after, artifact).staged != expected_staged(snapshot_of(plan, artifact))) {
      return artifact_refusal("Minimal UI Theme staged artifact snapshots changed before Web Resources");
    }
  }
  return ok();
}

// `plan` has to be the one from before staging or one with the staged texts, since expected_staged
// takes its comparison text from it. The final check reads the directory state anew.
Status discard_staged_legacy_artifacts(const MinimalUiThemeTransaction& transaction,
                                       const LegacyArtifactCleanupPlan& plan, const MinimalUiThemeLock& lock) {
  TRY(discard_one(transaction, LegacyArtifact::test, expected_staged(plan.test), lock));
  TRY(discard_one(transaction, LegacyArtifact::helper, expected_staged(plan.helper), lock));
  return verify_legacy_artifacts_absent(transaction);
}

Status verify_legacy_artifacts_absent(const MinimalUiThemeTransaction& transaction) {
  const LegacyArtifactCleanupPlan plan = TRY(transaction.read_legacy_artifact_cleanup_plan());
  if (!plan.empty()) {
    return artifact_refusal("Minimal UI Theme could not verify final removal of its earlier CR artifacts");
  }
  return ok();
}

// Accepts two starting points: the artifact is already active with the text `before`, or it is
// only staged with that text and can be renamed back. Other combinations are reported as unproven
// and nothing is moved.
Status restore_attempted_legacy_artifact(const MinimalUiThemeTransaction& transaction, LegacyArtifact artifact,
                                         std::string_view before) {
  const VelmoraError unproven = artifact_refusal(
      "Minimal UI Theme could not prove restoration of an attempted earlier CR artifact stage; the pending journal "
      "was retained");
  // A plan that cannot be read (an edited staged file among them) is a restoration not proven.
  const auto plan = transaction.read_legacy_artifact_cleanup_plan();
  if (!plan) return unproven;
  const LegacyArtifactSnapshot& snapshot = snapshot_of(*plan, artifact);
  // Covers an attempt whose rename never happened or was already undone by rename_bound_exact.
  if (exactly_active(snapshot, before)) return ok();
  if (snapshot.active || snapshot.unrelated || !snapshot.staged || *snapshot.staged != before) return unproven;
  const auto& target = transaction.legacy_target(artifact);
  if (!target) return descriptor_lost();
  // Runs without the directory chain checks, as this is a rollback; the identity and content
  // checks still apply.
  TRY(rename_bound_exact(*target, staging_name_of(artifact), target->entry_name(), before, kRestoringLabel, false));
  // A successful rename is not enough: the plan is read again to show that the artifact is active
  // and no staged copy is left.
  const auto after = transaction.read_legacy_artifact_cleanup_plan();
  if (!after || !exactly_active(snapshot_of(*after, artifact), before)) return unproven;
  return ok();
}

// Restores artifacts in the reverse order of staging, then the sources. The order matters: if the
// artifacts are not proven back, the sources keep their current state and the journal stays for a
// later recovery.
Status rollback_sources_and_legacy_artifacts_after_failure(
    const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_pre_image,
    std::string_view stylesheet_pending_image, const std::optional<std::string>& west_pre_image,
    const std::optional<std::string>& west_replacement, bool west_changed, const LegacyArtifactCleanupPlan& plan,
    const LegacyStageAttempts& attempts) {
  std::vector<std::string> problems;
  const auto restore = [&](LegacyArtifact artifact, bool attempted) {
    if (!attempted) return;
    // stage_one sets an attempt only for an artifact with an active text, so the empty fallback is
    // not reached for attempts recorded with this plan.
    const Status restored =
        restore_attempted_legacy_artifact(transaction, artifact, snapshot_of(plan, artifact).active.value_or(""));
    // Problems are collected instead of returned, so a failure with the helper does not keep the
    // test from being restored.
    if (!restored) problems.push_back(restored.error().text());
  };
  restore(LegacyArtifact::helper, attempts.helper);
  restore(LegacyArtifact::test, attempts.test);
  // Looks at both artifacts together, including one that was not attempted, because restoring the
  // second could coincide with a change to the first. An artifact that had no active text in the
  // plan is not checked.
  if (attempts.any() && problems.empty()) {
    const auto after = transaction.read_legacy_artifact_cleanup_plan();
    bool complete = after.has_value();
    for (const auto artifact : {LegacyArtifact::test, LegacyArtifact::helper}) {
      const auto& active = snapshot_of(plan, artifact).active;
      if (complete && active) complete = exactly_active(snapshot_of(*after, artifact), *active);
    }
    if (!complete) {
      problems.emplace_back("Minimal UI Theme could not prove the complete earlier CR artifact pre-image before "
                            "source rollback; the pending journal was retained");
    }
  }
  if (!problems.empty()) {
    return artifact_refusal(fmt::format("earlier CR artifact rollback was incomplete: {}; the clean gwWestPanel.ts and "
                                        "pending stylesheet journal were retained",
                                        fmt::join(problems, "; ")));
  }
  return rollback_sources_after_failure(transaction, stylesheet_pre_image, stylesheet_pending_image, west_pre_image,
                                        west_replacement, west_changed);
}

}  // namespace velmora::theme::minimal
