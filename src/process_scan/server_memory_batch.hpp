#pragma once
// The exact configured server of each target of one server-memory batch run, from one
// shared process observation: the first caller takes a stable observation (two process table
// readings with the start identities confirmed across both), every caller within the next
// three seconds reuses it, and a result computed on an observation that has meanwhile grown
// older than that is replaced by a direct lookup.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/server_targets.hpp"
#include "rt/synchronized.hpp"

namespace velmora::process_scan::server_memory_batch {

// A batch is fresh while at most this much time has passed since its first observation began.
inline constexpr std::chrono::seconds kBatchFreshness{3};

// Two observations; the second with pid -> raw start identity for the rows whose identity held
// across both (collect_process_rows_with_stable_start_identities unless a caller says otherwise).
using StableObservationSource =
    std::function<Result<std::pair<ProcessObservation, std::map<std::uint32_t, std::string>>>()>;

// Shared by the tasks of one batch run; `find` may be called concurrently.
class Probe {
 public:
  // `freshness`: how long a batch stays fresh (kBatchFreshness but in tests).
  explicit Probe(StableObservationSource source = {}, std::chrono::steady_clock::duration freshness = kBatchFreshness);

  // The exact configured server of the project's Application, or none. Fails with an
  // observation's error (the next call tries again), with the ambiguity of several servers
  // without a unique UI port owner, and with "server-memory process probe unavailable" once a
  // batch build has ended abnormally. Blocks while another caller builds the batch, then in
  // the snapshot build over it; a stale result costs a direct lookup (its own scans).
  Result<std::optional<ConfiguredServerRuntimeProcess>> find(const std::filesystem::path& project_root,
                                                             std::string_view application_name);

 private:
  struct Batch;
  StableObservationSource source_;
  std::chrono::steady_clock::duration freshness_;
  rt::Synchronized<std::shared_ptr<const Batch>> cache_;
};

}  // namespace velmora::process_scan::server_memory_batch
