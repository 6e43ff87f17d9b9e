#pragma once
// How many entries and how much text one capture of plugin metadata may retain: 250,000 entries
// and 32 MiB. A budget belongs to one capture and is never shared.

#include <cstdint>

#include "error/result.hpp"

namespace velmora::headless_jps::metadata_graph_budget {

class GraphBudget {
 public:
  static constexpr std::uint64_t MAX_ENTRIES = 250'000;
  static constexpr std::uint64_t MAX_TEXT_BYTES = 33'554'432;

  // One more entry of that text length; refused with both counters unchanged.
  Status admit(std::uint64_t text_bytes);
  std::uint64_t entries() const noexcept { return entries_; }
  std::uint64_t text_bytes() const noexcept { return text_bytes_; }

 private:
  std::uint64_t entries_ = 0;
  std::uint64_t text_bytes_ = 0;
};

}  // namespace velmora::headless_jps::metadata_graph_budget
