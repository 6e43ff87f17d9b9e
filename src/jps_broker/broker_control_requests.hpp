#pragma once
// The broker's Status and Stop requests, and its orderly end once it is stopping and nothing runs
// any more: the READY compiler and the fence's recorded children settled exactly, the memory
// reservation and Studio's compiler preload given back, the restart checkpoint invalidated, the
// shutdown committed, and every Stop requester answered with the same final status before the
// caller releases the broker lock.

#include <filesystem>
#include <functional>

#include "error/result.hpp"
#include "jps_broker/broker_loop_state.hpp"
#include "jps_state/process_settlement.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/wire_messages.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kNoLivePreparedCompiler = "broker has no live prepared compiler";

// What the broker's state shows now: stopping, building, READY, preloading or failed.
HeadlessJpsStatus broker_loop_status(const BrokerLoopState& state);

// The broker starts stopping; the requester is answered at the end with the final status.
void handle_broker_stop(BrokerLoopState& state, const BrokerWireRequest::Stop& stop, platform::UniqueFd connection);

// A memory yield lets a preloading broker go so that its memory serves another Build: accepted,
// the broker starts stopping and answers the stopping status; otherwise it answers why not and
// goes on as it was.
void handle_broker_memory_yield(BrokerLoopState& state, platform::UniqueFd connection);

// Hands a resident-memory probe to the active Build's owner (none while stopping); a probe it does
// not answer gets its connection closed.
void handle_broker_resident_memory_probe(BrokerLoopState& state, const BrokerWireRequest::ObserveResidentMemory& probe,
                                         platform::UniqueFd connection);

struct BrokerEndServices {
  // Binds a capability to a recorded child's exact instance.
  ExactProcessBinder bind;
  // The broker compiler's build-memory reservation, settled once its children are terminal.
  std::function<Status()> settle_memory_after_children_terminal;
  // Gives Studio back its compiler-preload setting for the project.
  std::function<Status(const std::filesystem::path&)> restore_compiler_preload;
};

// The Build Accelerator's restore; no memory reservation to settle until the admission is given.
BrokerEndServices engine_broker_end_services(ExactProcessBinder bind);

// Runs the shutdown sequence and answers the deferred Stop requesters. The state holds the fence
// handle, the cleanup and the source snapshot the start-up made. The error is the broker's
// shutdown error (with "recovery_pending: {}" once the commit failed); nothing without one.
Status run_broker_end(BrokerLoopState& state, const BrokerEndServices& services);

}  // namespace velmora::headless_jps
