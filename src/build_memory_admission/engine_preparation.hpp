#pragma once
// The shape check of the engine's own build-preparation requests, applied to every request
// by the memory observation, the admission attempt and the facade.

#include "build_memory_admission/request.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission::engine_preparation {

// Requests of other kinds pass. An Engine preparation request must be one exact, full
// physical, compiler-free claim whose budget is the structural host budget of its host
// total: "Engine preparation must retain one exact, full physical, compiler-free claim".
Status validate_request(const ReservationRequest& request);

}  // namespace velmora::build_memory_admission::engine_preparation
