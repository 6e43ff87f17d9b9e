#pragma once
// How a caller describes the workload it wants build memory for: the template built once
// per admission loop (with conservative claims), the request derived from it for each
// attempt (a fresh id and creation time), and the record a new admission writes.

#include <cstdint>
#include <optional>
#include <string>

#include "build_memory_admission/bindings.hpp"
#include "build_memory_admission/records.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission {

// The workload claim of a memory plan (all MiB).
struct WorkloadClaim {
  std::uint64_t host_total_mebibytes = 0;
  std::uint64_t heap_mebibytes = 0;
  std::uint64_t predicted_physical_claim_mebibytes = 0;
  std::optional<std::uint64_t> operating_physical_claim_mebibytes;
  std::optional<std::uint64_t> predicted_windows_commit_claim_mebibytes;
  friend bool operator==(const WorkloadClaim&, const WorkloadClaim&) = default;
};

// A compiler with its target: fixed (a target in MiB) or elastic (the whole budget).
struct CompilerTarget {
  ProcessBinding compiler;
  std::optional<std::uint64_t> fixed_target_mebibytes;  // none: elastic
};

enum class RequestKind : std::uint8_t {
  Ordinary = 0,
  BrokerReplacement = 1,  // replaces a broker's compiler and pins the old claim
  EnginePreparation = 2,  // a target-only claim of the engine's own build preparation
};

struct TemplateFlags {
  bool full_budget = false;  // reserve the whole budget (only without a compiler target)
  bool borrowed = false;     // the reservation's handle never releases the record
};

struct ReservationRequest;

struct ReservationRequestTemplate {
  std::optional<std::uint64_t> heap_target_mebibytes;
  std::optional<std::uint64_t> predicted_physical_claim_mebibytes;
  std::optional<std::uint64_t> operating_physical_claim_mebibytes;
  std::optional<std::uint64_t> predicted_windows_commit_claim_mebibytes;
  std::optional<std::uint64_t> host_total_epoch_mebibytes;
  std::string profile_digest;
  std::string project_root;
  ProcessBinding owner;
  ProcessBinding preparation_owner;
  std::optional<ProcessBinding> compiler;
  std::uint64_t target_mebibytes = 0;
  std::uint64_t admission_budget_mebibytes = 0;
  bool full_budget_target = false;
  bool fixed_compiler_target = false;
  bool borrowed = false;
  RequestKind kind = RequestKind::Ordinary;

  // A fresh random id and the creation time; everything else copied. Fails only when the
  // system's random source does.
  Result<ReservationRequest> to_request() const;
};

struct ReservationRequest : ReservationRequestTemplate {
  std::string id;
  std::uint64_t created_at_unix_ms = 0;

  // The record a new admission writes.
  ReservationRecord to_record() const;
  // For a broker replacement only: pins the record's current target and claims as its
  // fallback and makes this request's owner its preparation owner.
  void arm_broker_replacement_pin(ReservationRecord& record) const;
};

// The template (see the rules in the definition): the target, the capacity pair, and for
// an elastic compiler target claims grown by the heap growth up to the budget plus its
// native overhead. Messages: "build-memory budget and target must both be non-zero MiB
// values", "build-memory target of {} MiB exceeds the caller-supplied host budget of {}
// MiB", and the four "build-memory conservative ... overflowed".
Result<ReservationRequestTemplate> reservation_request_template(std::uint64_t budget, std::uint64_t target,
                                                                std::string profile_digest, std::string project_root,
                                                                ProcessBinding owner, ProcessBinding preparation_owner,
                                                                const std::optional<CompilerTarget>& compiler_target,
                                                                TemplateFlags flags,
                                                                const std::optional<WorkloadClaim>& claim);

}  // namespace velmora::build_memory_admission
