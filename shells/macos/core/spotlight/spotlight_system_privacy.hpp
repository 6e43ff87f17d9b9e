#pragma once
// With Spotlight indexing switched off system-wide, the Data and Preboot volumes also carry a
// privacy entry; the real state is the combination of both. This brings the entries to the wanted
// state one volume at a time with a read-back after each change, merges the indexing state with
// them, and decides when repeated samples are stable.

#include "spotlight/spotlight_indexing_preference.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

namespace SpotlightSystemPrivacyReconciler {
// Whether any entry was changed; fails when a change is not shown by the read-back.
Async<SpotlightResult<bool>> reconcile(MainActor& actor, bool excluded,
                                       SpotlightSystemVolumePrivacyExecuting& executor);
SpotlightIndexingSystemState compositeState(SpotlightIndexingSystemState indexingState,
                                            const SpotlightPaths& excludedPaths);
SpotlightIndexingSystemState passiveState(SpotlightIndexingSystemState indexingState,
                                          const std::optional<SpotlightPaths>& excludedPaths);
}  // namespace SpotlightSystemPrivacyReconciler

struct SpotlightSystemPrivacyStabilityTracker {
  int stableSampleCount = 0;
  int requiredStableSampleCount = 1;
  // Below 2 counts as 1.
  explicit SpotlightSystemPrivacyStabilityTracker(int required)
      : requiredStableSampleCount(required < 2 ? 1 : required) {}
  // Whether the samples are stable now; a sample right after a change counts as the first.
  bool record(SpotlightIndexingSystemState state, SpotlightIndexingSystemState expectedState, bool didMutate);
  void reset() { stableSampleCount = 0; }
};

}  // namespace velmora::mac
