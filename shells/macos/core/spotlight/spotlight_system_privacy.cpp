/*
 * Brings the privacy entries of the system volumes to a wanted state and folds them into the
 * indexing state. reconcile works in sequence: it reads the list, changes an entry that differs,
 * reads the list again and goes on only if the change shows. compositeState and passiveState
 * merely combine values already read. The tracker counts matching samples in a row, and a sample
 * that involved a change starts the count anew.
 */
#include "spotlight/spotlight_system_privacy.hpp"

namespace velmora::mac {

namespace {

using SpotlightIndexingPreference::systemModePrivacyPaths;

// Leaves out entries for other folders, so exclusions the user made elsewhere neither block a
// reconciliation nor turn the state to mixed. The size of the result can then be compared with
// that of systemModePrivacyPaths.
SpotlightPaths relevantOf(const SpotlightPaths& excluded) {
  SpotlightPaths relevant;
  for (const auto& path : systemModePrivacyPaths) {
    if (excluded.contains(path)) relevant.insert(path);
  }
  return relevant;
}

Async<SpotlightResult<SpotlightPaths>> readExcluded(MainActor& actor, SpotlightSystemVolumePrivacyExecuting& executor) {
  CallbackAwaiter<SpotlightResult<SpotlightPaths>> reading(
      actor, [&executor](auto reply) { executor.excludedSystemVolumePaths(std::move(reply)); });
  auto read = co_await reading;
  co_return read;
}

// The path comes by value so that the coroutine owns it while suspended; the executor is a
// reference and must outlive the call.
Async<SpotlightResult<void>> setExcluded(MainActor& actor, SpotlightSystemVolumePrivacyExecuting& executor,
                                         bool excluded, std::string path) {
  CallbackAwaiter<SpotlightResult<void>> set(actor, [&executor, excluded, path](auto reply) {
    executor.setSystemVolumeExcluded(excluded, path, std::move(reply));
  });
  auto result = co_await set;
  co_return result;
}

}  // namespace

Async<SpotlightResult<bool>> SpotlightSystemPrivacyReconciler::reconcile(
    MainActor& actor, bool excluded, SpotlightSystemVolumePrivacyExecuting& executor) {
  auto current = co_await readExcluded(actor, executor);
  if (!current) co_return std::unexpected(current.error());
  SpotlightPaths relevant = relevantOf(*current);
  bool changed = false;
  for (const auto& path : systemModePrivacyPaths) {
    // Already as wanted: present when excluding, absent when not. A second run over settled
    // entries thus makes no change and returns false.
    if (relevant.contains(path) == excluded) continue;
    std::optional<SpotlightError> callError;
    // The error is held back because the read-back decides. If the entry shows the wanted state,
    // the error is dropped; otherwise it is reported in preference to the less specific
    // verificationFailed.
    if (auto set = co_await setExcluded(actor, executor, excluded, path); !set) callError = set.error();
    changed = true;
    auto after = co_await readExcluded(actor, executor);
    if (!after) co_return std::unexpected(callError ? *callError : after.error());
    relevant = relevantOf(*after);
    if (relevant.contains(path) != excluded) {
      co_return std::unexpected(callError ? *callError
                                          : SpotlightError{SpotlightProjectExclusionError::verificationFailed});
    }
  }
  // Judges all entries by the latest read, since an entry handled earlier in the loop may have
  // been altered while a later one was being set.
  const bool complete = excluded ? relevant.size() == systemModePrivacyPaths.size() : relevant.empty();
  if (!complete) co_return std::unexpected(SpotlightError{SpotlightProjectExclusionError::verificationFailed});
  co_return changed;
}

SpotlightIndexingSystemState SpotlightSystemPrivacyReconciler::compositeState(SpotlightIndexingSystemState state,
                                                                              const SpotlightPaths& excludedPaths) {
  const SpotlightPaths relevant = relevantOf(excludedPaths);
  // Disabled needs both entries and enabled needs none. With only the Data volume listed, either
  // state becomes mixed; unknown and mixed pass through because no entry could settle them.
  switch (state) {
    case SpotlightIndexingSystemState::unknown:
    case SpotlightIndexingSystemState::mixed:
      return state;
    case SpotlightIndexingSystemState::disabled:
      return relevant.size() == systemModePrivacyPaths.size() ? state : SpotlightIndexingSystemState::mixed;
    case SpotlightIndexingSystemState::enabled:
      break;
  }
  return relevant.empty() ? state : SpotlightIndexingSystemState::mixed;
}

SpotlightIndexingSystemState SpotlightSystemPrivacyReconciler::passiveState(
    SpotlightIndexingSystemState state, const std::optional<SpotlightPaths>& excludedPaths) {
  return excludedPaths ? compositeState(state, *excludedPaths) : state;
}

bool SpotlightSystemPrivacyStabilityTracker::record(SpotlightIndexingSystemState state,
                                                    SpotlightIndexingSystemState expectedState, bool didMutate) {
  if (state != expectedState) {
    stableSampleCount = 0;
    return false;
  }
  // With two samples required, two plain matches count 1, 2 and are stable. A match that came with
  // a change sets the count back to 1, whatever it was, so one more match without a change must
  // follow.
  stableSampleCount = didMutate ? 1 : stableSampleCount + 1;
  return stableSampleCount >= requiredStableSampleCount;
}

}  // namespace velmora::mac
