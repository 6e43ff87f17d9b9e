#include "jps_capability/metadata_graph_budget.hpp"

namespace velmora::headless_jps::metadata_graph_budget {

Status GraphBudget::admit(std::uint64_t text_bytes) {
  std::uint64_t total = 0;
  if (entries_ >= MAX_ENTRIES || __builtin_add_overflow(text_bytes_, text_bytes, &total) || total > MAX_TEXT_BYTES) {
    return VelmoraError::message("generation metadata graph exceeds its retained entry/text bound");
  }
  ++entries_;
  text_bytes_ = total;
  return ok();
}

}  // namespace velmora::headless_jps::metadata_graph_budget
