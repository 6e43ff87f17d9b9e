/*
 * Runs one enable or disable request from planning to the proven final state. A first plan without
 * the lock answers requests that need no write, and a second one under the lock is the plan that
 * is carried out. Checks that can refuse come before the first write; after it, a failed staging
 * or build goes through one shared rollback. Once the build has succeeded the direction changes:
 * failures no longer undo the sources but leave or restore the pending journal, so that a retry
 * can complete the request.
 */
#include "theme/minimal_set.hpp"

#include <fmt/format.h>

#include "paths/display.hpp"
#include "theme/minimal_context.hpp"
#include "theme/minimal_rollback.hpp"
#include "theme/minimal_ui_theme_lock.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;

std::string idle_message(bool enable) {
  return enable ? "Minimal UI Theme is already enabled and Web Resources is current"
                : "Minimal UI Theme is already disabled and Web Resources is current";
}

// Steps 5 to 11 of the finalisation: every failure puts the pending journal back when it can.
Result<FinalizedSources> finish_sources(const MinimalUiThemeTransaction& transaction, std::string_view pending_source,
                                        std::string_view target_stylesheet,
                                        const std::optional<std::string>& west_target, bool enable,
                                        const MinimalUiThemeLock& lock,
                                        const std::optional<LegacyArtifactCleanupPlan>& legacy_cleanup) {
  // From here on the journal line may be gone, which is why the caller answers each failure of
  // this function by trying to put it back.
  TRY(transaction.compare_replace(pending_source, target_stylesheet, "finishing Minimal UI Theme Web Resources"));
  if (legacy_cleanup) TRY(verify_legacy_artifacts_absent(transaction));
  // The lock is checked on both sides of the reading, so that images read while it was being lost
  // are not accepted.
  TRY(lock.revalidate());
  auto [stylesheet, west] = TRY(verify_exact_source_images(transaction, target_stylesheet, west_target,
                                                           "after clearing the Web Resources pending marker"));
  TRY(lock.revalidate());
  // Derived from the snapshots just proven, not from a new reading, so state and text cannot
  // disagree.
  const MinimalUiThemeState state = state_from_snapshots(stylesheet, west);
  // Matching text is not enough: the parsed state must also show no pending marker and the setting
  // that was asked for.
  if (state.web_resources_pending || state.effective_enabled != enable) {
    return VelmoraError::message("Minimal UI Theme could not verify its exact final state after Web Resources");
  }
  return FinalizedSources{state, std::move(stylesheet), std::move(west)};
}

}  // namespace

Result<FinalizedSources> finalize_sources_after_web_resources(const MinimalUiThemeTransaction& transaction,
                                                              std::string_view pending_source,
                                                              std::string_view target_stylesheet,
                                                              const std::optional<std::string>& west_target,
                                                              bool enable, const MinimalUiThemeLock& lock,
                                                              const std::optional<LegacyArtifactCleanupPlan>& legacy_cleanup) {
  // Failures up to and including the retiring of the staged files return directly, because the
  // stylesheet has not been touched and still carries its journal.
  TRY(lock.revalidate());
  TRY(verify_exact_source_images(transaction, pending_source, west_target,
                                 "before clearing the Web Resources pending marker"));
  TRY(lock.revalidate());
  // Staged files of an earlier, interrupted run count as well as this run's.
  if (legacy_cleanup) TRY(discard_staged_legacy_artifacts(transaction, *legacy_cleanup, lock));
  // Kept as a result instead of returned through TRY, so that its error can pass through the
  // restoration below.
  auto finished = finish_sources(transaction, pending_source, target_stylesheet, west_target, enable, lock, legacy_cleanup);
  if (finished) return finished;
  // The target text is what the file may hold now and the pending text is what should come back;
  // swapping the two would make the restoration refuse its own image.
  return error_with_restored_pending_journal(transaction, target_stylesheet, pending_source, finished.error());
}

MinimalUiThemeReport report(const MinimalUiThemeContext& context, const MinimalUiThemeState& state,
                            std::optional<bool> requested, bool changed, bool web_resources_ran, bool dry_run,
                            std::string message) {
  MinimalUiThemeReport out;
  out.project_root = paths::display(context.project_root);
  out.stylesheet_path = paths::display(context.stylesheet_path);
  out.state = state;
  out.requested_enabled = requested;
  out.changed = changed;
  out.web_resources_ran = web_resources_ran;
  out.dry_run = dry_run;
  out.message = std::move(message);
  return out;
}

Result<MinimalUiThemeReport> set_minimal_ui_theme(const fs::path& project_root, bool enable, bool dry_run,
                                                  const std::optional<fs::path>& lock_directory,
                                                  const MinimalUiThemeBuildSteps& steps) {
  const MinimalUiThemeContext context = TRY(resolve_context(project_root));
  if (!context.supports_configuration) {
    return VelmoraError::message(fmt::format("Minimal UI Theme is unavailable because `{}` does not exist",
                                             paths::display(context.stylesheet_path)));
  }
  {
    // This transaction and plan end with the block. Nothing from them is carried on, since the
    // sources may change until the lock is held.
    const MinimalUiThemeTransaction preflight = TRY(MinimalUiThemeTransaction::bind(context));
    const MinimalUiThemeUpdatePlan plan = TRY(prepare_update_plan(preflight, enable));
    if (!plan.needs_web_resources) return report(context, plan.state, enable, false, false, dry_run, idle_message(enable));
    if (dry_run) {
      // In a dry run `changed` reports what would happen, while `web_resources_ran` stays false.
      return report(context, plan.state, enable, true, false, true,
                    enable ? "Minimal UI Theme would be applied or repaired, then Web Resources would run"
                           : "Minimal UI Theme would be removed, then Web Resources would run");
    }
  }

  // Declared before the transaction and the second plan, so it is released after both are
  // destroyed and covers every exit below.
  const MinimalUiThemeLock lock = TRY(lock_directory ? MinimalUiThemeLock::acquire_in(context.project_root, *lock_directory)
                                                     : MinimalUiThemeLock::acquire(context.project_root));
  TRY(lock.revalidate());
  // Only `admission` may be left empty. `preflight` and `runner` are called without a check, and
  // an empty std::function throws when called.
  if (steps.admission) TRY(steps.admission(context.project_root));
  const MinimalUiThemeTransaction transaction = TRY(MinimalUiThemeTransaction::bind(context));
  const MinimalUiThemeUpdatePlan plan = TRY(prepare_update_plan(transaction, enable));
  TRY(lock.revalidate());
  // Another run may have finished the same change between the first plan and the lock. `dry_run`
  // is false here, because a dry run has already returned.
  if (!plan.needs_web_resources) return report(context, plan.state, enable, false, false, false, idle_message(enable));
  // The last refusals come before the first write, so a failure up to here needs no rollback.
  TRY(steps.preflight(context.project_root));
  TRY(lock.revalidate());
  TRY(transaction.web_resources_context());
  TRY(lock.revalidate());

  // A plan that needs Web Resources has a pending source, and west changed implies both west texts.
  const std::string& pending = *plan.pending_source;
  // Refers into `plan`, which therefore has to outlive the rollback closure below.
  const std::string& pre_image = plan.stylesheet.source;
  // The texts are equal when an interrupted run already left this journal. No write is needed
  // then, and a rollback leaves that journal where it was.
  if (pending != pre_image) {
    TRY(transaction.compare_replace(pre_image, pending, "preparing Minimal UI Theme Web Resources"));
  }
  // A plain TRY is enough, because this step undoes the stylesheet itself when it fails.
  if (plan.west_changed) TRY(prepare_west_panel_source(transaction, pre_image, pending, *plan.west, *plan.west_target));
  const std::optional<std::string> west_pre = plan.west ? std::optional<std::string>(plan.west->source) : std::nullopt;
  LegacyStageAttempts attempts;
  // Captures by reference, so it sees the stage attempts recorded after this point and undoes only
  // those.
  const auto roll_back = [&]() -> Status {
    if (plan.legacy_cleanup) {
      return rollback_sources_and_legacy_artifacts_after_failure(transaction, pre_image, pending, west_pre,
                                                                 plan.west_target, plan.west_changed,
                                                                 *plan.legacy_cleanup, attempts);
    }
    return rollback_sources_after_failure(transaction, pre_image, pending, west_pre, plan.west_target,
                                          plan.west_changed);
  };
  if (plan.legacy_cleanup) {
    if (auto staged = stage_legacy_artifacts(transaction, *plan.legacy_cleanup, attempts); !staged) {
      const Status rolled_back = roll_back();
      if (rolled_back) return std::unexpected(std::move(staged.error()));
      return VelmoraError::message(fmt::format("Minimal UI Theme could not stage its earlier CR artifacts ({}) and "
                                               "could not safely restore the transaction ({})",
                                               staged.error().text(), rolled_back.error().text()));
    }
  }

  // The lambda gathers the failures of these steps into one status. A TRY in the outer function
  // would leave it without the rollback.
  const Status built = [&]() -> Status {
    TRY(lock.revalidate());
    TRY(transaction.revalidate_path_chain());
    TRY(steps.runner());
    // Checked again because the build ran in between, and the paths may no longer lead to the
    // bound sources.
    TRY(transaction.revalidate_path_chain());
    return lock.revalidate();
  }();
  if (!built) {
    const Status rolled_back = roll_back();
    // With everything restored, the build's error goes out unchanged and keeps its kind.
    if (rolled_back) return std::unexpected(built.error());
    // An unproved settlement of the build stays that kind of error.
    if (built.error().is<VelmoraError::BuildCancellationFailed>()) {
      return VelmoraError(VelmoraError::BuildCancellationFailed{
          fmt::format("{}; Minimal UI Theme could not safely restore every previous source snapshot ({})",
                      built.error().text(), rolled_back.error().text())});
    }
    return VelmoraError::message(fmt::format(
        "Web Resources failed ({}); Minimal UI Theme could not safely restore every previous source snapshot ({})",
        built.error().text(), rolled_back.error().text()));
  }

  // No rollback from here on: the staged files may already be retired, so a failure leaves the
  // request pending for a retry.
  const FinalizedSources finalized = TRY(finalize_sources_after_web_resources(
      transaction, pending, plan.target_stylesheet, plan.west_target, enable, lock, plan.legacy_cleanup));
  return report(context, finalized.state, enable, true, true, false,
                enable ? "Minimal UI Theme was applied and Web Resources completed"
                       : "Minimal UI Theme was removed and Web Resources completed");
}

}  // namespace velmora::theme::minimal
