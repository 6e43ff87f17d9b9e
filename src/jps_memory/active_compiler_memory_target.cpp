/*
 * Compares a memory-probe target, checks its two processes and converts it to and from JSON.
 * Reading and writing share one field table, so both directions use the same keys. The process
 * check relies on the pid and instance pairs that the target carries.
 */
#include "jps_memory/active_compiler_memory_target.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "jps_state/process_settlement.hpp"
#include "json/fields.hpp"

namespace velmora::headless_jps {

namespace {

using T = ActiveCompilerMemoryTarget;
// A new member needs an entry here and a term in the equality below; neither picks it up by
// itself.
constexpr auto kTargetFields = json::strict(json::record<T>(
    "struct ActiveCompilerMemoryTarget", json::required("project_root", &T::project_root),
    json::required("profile_digest", &T::profile_digest), json::required("broker_pid", &T::broker_pid),
    json::required("broker_instance", &T::broker_instance), json::required("compiler_pid", &T::compiler_pid),
    json::required("compiler_instance", &T::compiler_instance),
    json::required("full_claim_mebibytes", &T::full_claim_mebibytes),
    json::required("largest_heap_mebibytes", &T::largest_heap_mebibytes)));

}  // namespace

bool operator==(const ActiveCompilerMemoryTarget& a, const ActiveCompilerMemoryTarget& b) {
  // Converting to paths makes "/p//a" equal "/p/a"; the remaining fields must match exactly.
  return std::filesystem::path(a.project_root) == std::filesystem::path(b.project_root) &&
         a.profile_digest == b.profile_digest && a.broker_pid == b.broker_pid &&
         a.broker_instance == b.broker_instance && a.compiler_pid == b.compiler_pid &&
         a.compiler_instance == b.compiler_instance && a.full_claim_mebibytes == b.full_claim_mebibytes &&
         a.largest_heap_mebibytes == b.largest_heap_mebibytes;
}

bool ActiveCompilerMemoryTarget::processes_current() const {
  // A pid can be reused after its process ends, so each is checked together with its instance. Any
  // observation other than Current counts as not current.
  if (observe_durable_process({broker_pid, broker_instance}) != DurableProcessObservation::Current) return false;
  return observe_durable_process({compiler_pid, compiler_instance}) == DurableProcessObservation::Current;
}

Result<ActiveCompilerMemoryTarget> read_active_compiler_memory_target(const json::Value& value) {
  return kTargetFields.read(value);
}

nlohmann::ordered_json active_compiler_memory_target_json(const ActiveCompilerMemoryTarget& target) {
  return kTargetFields.write(target);
}

}  // namespace velmora::headless_jps
