// The parsers of `ps` listings, each over the same text: every start window they give is an
// interval, and no later than the time `ps` returned.

#include "fuzz/fuzz_target.hpp"
#include "process_scan/ps_parse.hpp"

namespace scan = velmora::process_scan;

namespace {

constexpr std::uint64_t kBefore = 1'700'000'000'000;
constexpr std::uint64_t kAfter = kBefore + 40;

void check_windows(const scan::ProcessObservation& observation) {
  for (const auto& [pid, window] : observation.start_windows) {
    VELMORA_FUZZ_CHECK(window.earliest <= window.latest);
    VELMORA_FUZZ_CHECK(window.latest <= kAfter);
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(ps_output) {
  check_windows(scan::parse_unix_ps_observation_with_elapsed(input, kBefore, kAfter));
  check_windows(scan::parse_unix_ps_observation_with_elapsed_and_resource_usage(input, kBefore, kAfter).observation);
  (void)scan::parse_unix_ps_observation_without_start_time(input);
}
