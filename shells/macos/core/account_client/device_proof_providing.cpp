/*
 * Tells a cancelled proof from other failures by looking inside the engine's nested error variant.
 */
#include "account_client/device_proof_providing.hpp"

namespace velmora::mac {

bool isCancellation(const DeviceProofFailure& failure) {
  const auto* engine = std::get_if<EngineCallError>(&failure);
  return engine != nullptr && std::holds_alternative<CancellationError>(*engine);
}

}  // namespace velmora::mac
