#pragma once
// The memory samples a request's peak is isolated from: the broker process's exact instance and
// its supervised process group (the broker's children stay in its group). host_memory, above this
// module, takes them; a sample that failed, is gone or belongs to another instance is none.

#include <optional>

#include "jps_state/broker_fence.hpp"
#include "jps_memory/memory_observation.hpp"

namespace velmora::headless_jps {

class RequestPeakSampler {
 public:
  virtual ~RequestPeakSampler() = default;
  virtual std::optional<ProcessPeakSample> exact_process(const DurableProcessIdentity& identity) = 0;
  // The group whose id and leader are the identity's pid.
  virtual std::optional<ProcessPeakSample> process_group(const DurableProcessIdentity& leader) = 0;
};

// The broker's exact sample taken at the final commit boundary, with the identity it was taken for.
struct CommitMemoryBaseline {
  DurableProcessIdentity broker;
  ProcessPeakSample sample;
};

}  // namespace velmora::headless_jps
