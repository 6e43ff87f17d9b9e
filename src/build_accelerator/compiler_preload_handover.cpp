#include "build_accelerator/compiler_preload_handover.hpp"

namespace velmora::build_accelerator {

Status activate_compiler_preload_for_healthy_broker(const std::filesystem::path&) { return ok(); }

}  // namespace velmora::build_accelerator
