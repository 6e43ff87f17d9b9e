#pragma once
// The engine's samples for a broker request's memory peak, read from this host.

#include "jps_memory/request_peak_sampler.hpp"

namespace velmora::host_memory {

class HostRequestPeakSampler final : public headless_jps::RequestPeakSampler {
 public:
  std::optional<headless_jps::ProcessPeakSample> exact_process(
      const headless_jps::DurableProcessIdentity& identity) override;
  std::optional<headless_jps::ProcessPeakSample> process_group(
      const headless_jps::DurableProcessIdentity& leader) override;
};

}  // namespace velmora::host_memory
