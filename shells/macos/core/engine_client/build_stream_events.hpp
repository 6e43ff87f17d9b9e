#pragma once
// The Build phases and lifecycle events in one chunk of a command's standard error, read by the
// decoders a run keeps for them: the runner's reader thread feeds every chunk under the decoders'
// lock, each decoder present only when the run asked for its events.

#include <mutex>
#include <string_view>
#include <vector>

#include "engine_client/build_execution_events.hpp"
#include "engine_client/lifecycle_events.hpp"

namespace velmora::mac {

struct BuildStreamEvents {
  std::vector<AppOwnedBuildExecutionEvent> build;
  std::vector<VelmoraLifecycleEvent> lifecycle;
  bool empty() const { return build.empty() && lifecycle.empty(); }
};

// `Decoders` holds `lock`, and `build` and `lifecycle` as optional decoders.
template <class Decoders>
BuildStreamEvents consumeBuildStreamEvents(Decoders& decoders, std::string_view bytes) {
  BuildStreamEvents events;
  std::lock_guard hold(decoders.lock);
  if (decoders.build) events.build = decoders.build->consume(bytes);
  if (decoders.lifecycle) events.lifecycle = decoders.lifecycle->consume(bytes);
  return events;
}

}  // namespace velmora::mac
