/*
 * Decides whether a build's memory claim fits on the host next to the claims already recorded. A
 * request is first reduced to its growth over its own record, then host and process memory are
 * sampled, and the outcome weighs that growth against RAM, swap backing and commit headroom. The
 * same growth figures must feed both the sampling and the outcome. A lack of room is returned as a
 * rejection value, while a changed host total, an overflow or a missing figure ends in an error.
 * Claims are in MiB and telemetry is in bytes, rounded down on conversion.
 */
#include "build_memory_admission/capacity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "build_memory_admission/engine_preparation.hpp"
#include "build_memory_admission/managed_disk.hpp"
#include "build_memory_admission/swap_policy.hpp"

namespace velmora::build_memory_admission {

namespace {

namespace calc = build_memory_calculator;

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
// 2^44 MiB is 2^64 bytes, the first MiB count whose byte value no longer fits in 64 bits.
constexpr std::uint64_t kProbeAnswerCapMebibytes = std::uint64_t{1} << 44;

// Rounds down, so a partial MiB of available memory is not counted: 1048575 bytes give 0.
std::uint64_t mebibytes(std::uint64_t bytes) { return bytes >> 20; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Unknown pressure is not high. Code that needs a calm host compares with Normal instead.
bool high_pressure(HostMemoryPressure p) {
  return p == HostMemoryPressure::Warning || p == HostMemoryPressure::Critical;
}

VelmoraError epoch_changed(std::uint64_t prepared, std::uint64_t observed) {
  return VelmoraError::message(fmt::format(
      "build-memory host-total epoch changed from the prepared {} MiB to the observed {} MiB; the memory plan must be "
      "re-resolved",
      prepared, observed));
}

Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b, std::string_view overflow) {
  std::uint64_t sum = 0;
  // An overflow has to be an error: a wrapped sum would look small and could let a claim through.
  if (__builtin_add_overflow(a, b, &sum)) return VelmoraError::message(std::string(overflow));
  return sum;
}

std::optional<std::size_t> exact_record_index(std::span<const ReservationRecord> records,
                                              const ReservationRequest& request) {
  // The key is project root plus profile digest; the record id plays no part. An index is returned
  // rather than a pointer because the outcome uses it for the claim lists it builds in record
  // order.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].project_root == request.project_root && records[i].profile_digest == request.profile_digest) {
      return i;
    }
  }
  return std::nullopt;
}

// The summed memory of the live families of a managed record, or nothing.
std::optional<AdmissionProcessMemory> managed_families_memory(const managed_families::Families& families,
                                                              const MemoryTelemetryObserver& telemetry) {
  // All or nothing: one live family without a reading, or an overflow, discards the whole sum,
  // because a partial sum would pass for the full usage. If every family is terminal the result is
  // empty too.
  std::optional<AdmissionProcessMemory> sum;
  bool every_commit = true;
  std::uint64_t commit = 0;
  for (const auto& family : families.entries) {
    if (family.terminal) continue;
    auto answer = telemetry.supervised_process_group_snapshot(family.group);
    if (!answer || !*answer) return std::nullopt;
    const AdmissionProcessMemory& part = **answer;
    if (!sum) {
      sum = AdmissionProcessMemory{{}, part.resident_from_dormant_probe};
    } else if (sum->resident_from_dormant_probe != part.resident_from_dormant_probe) {
      // The sum has a single flag for how its resident figure was measured, so readings of both
      // kinds cannot be merged.
      return std::nullopt;
    }
    if (__builtin_add_overflow(sum->snapshot.physical_bytes, part.snapshot.physical_bytes,
                               &sum->snapshot.physical_bytes)) {
      return std::nullopt;
    }
    if (part.snapshot.private_commit_bytes) {
      if (__builtin_add_overflow(commit, *part.snapshot.private_commit_bytes, &commit)) return std::nullopt;
    } else {
      every_commit = false;
    }
  }
  // Commit is reported only when every live family supplied it. With 300 MiB from one family and
  // nothing from another, 300 would understate the charge, so the field stays empty.
  if (sum && every_commit) sum->snapshot.private_commit_bytes = commit;
  return sum;
}

// Step 6: the memory of the processes behind every record.
void observe_process_memory(AdmissionMemoryObservation& observation, const MemoryTelemetryObserver& telemetry) {
  for (const ReservationRecord& record : observation.state.records) {
    std::optional<AdmissionProcessMemory> memory;
    // One source is used for each record, in this order: managed families, the supervised group,
    // the bare compiler. A managed record whose families cannot be summed does not fall back to
    // the other two.
    if (record.managed_families) {
      memory = managed_families_memory(*record.managed_families, telemetry);
    } else if (record.supervised_process_group) {
      auto answer = telemetry.supervised_process_group_snapshot(*record.supervised_process_group);
      if (answer) memory = *answer;
    } else if (record.compiler) {
      auto answer = telemetry.exact_process_snapshot(*record.compiler);
      if (answer) memory = *answer;
    }
    // A failed reading leaves no entry instead of failing the observation; later lookups then
    // count zero resident and zero charged memory for that record.
    if (memory) observation.process_memory.emplace(record.id, *memory);
  }
}

// Step 9: broker probes of bound claim-aware compilers until the deadline.
void probe_active_compilers(AdmissionMemoryObservation& observation, const MemoryTelemetryObserver& telemetry,
                            rt::Clock::time_point deadline) {
  for (const ReservationRecord& record : observation.state.records) {
    // Checked again before each record because every probe may use up part of the window. Records
    // not reached keep their earlier reading.
    if (rt::Clock::now() >= deadline) return;
    const auto entry = observation.process_memory.find(record.id);
    // A probe only refines an existing entry, so a record without a reading is skipped, as is one
    // whose resident figure already comes from a dormant probe. The last three tests also guard
    // the dereferences below.
    if (entry == observation.process_memory.end() || entry->second.resident_from_dormant_probe ||
        record.phase != ReservationPhase::Bound || record.managed_families || record.supervised_process_group ||
        !record.compiler || !record.heap_target_mebibytes || !record.predicted_physical_claim_mebibytes) {
      continue;
    }
    const ActiveCompilerMemoryTarget target{record.project_root,
                                            record.profile_digest,
                                            record.owner.pid,
                                            record.owner.process_instance_id,
                                            record.compiler->pid,
                                            record.compiler->process_instance_id,
                                            *record.predicted_physical_claim_mebibytes,
                                            *record.heap_target_mebibytes};
    const auto resident = telemetry.active_compiler_resident_bytes(target, deadline);
    // An answer that arrives after the deadline is dropped even when it is valid.
    if (!resident || rt::Clock::now() >= deadline) continue;
    const std::uint64_t cap = std::min(*record.predicted_physical_claim_mebibytes, kProbeAnswerCapMebibytes);
    // A 6144 MiB claim gives a cap of 6442450944 bytes. At 2^44 MiB the multiplication would wrap
    // to 0 and refuse every non-zero answer, so the largest 64-bit value is used instead.
    const std::uint64_t cap_bytes =
        cap >= kProbeAnswerCapMebibytes ? std::numeric_limits<std::uint64_t>::max() : cap * kMebibyte;
    // A resident figure above the record's own physical claim is not believed, and the earlier
    // reading stays.
    if (*resident > cap_bytes) continue;
    entry->second.snapshot.physical_bytes = *resident;
    // The flag is what makes the figure count: existing_claim reports zero resident memory for
    // entries without it. The private commit reading in the entry is left as it was.
    entry->second.resident_from_dormant_probe = true;
  }
}

// Step 5 of the outcome: the (claim, measured resident) pair of one record.
calc::ExistingMemoryClaim existing_claim(const ReservationRecord& r, const AdmissionMemoryObservation& observation,
                                         bool swap_credit) {
  const std::uint64_t full = r.full_claim_mebibytes();
  std::uint64_t claim = full;
  // Without a host reading no discount applies and the record counts with its full claim.
  if (observation.host) {
    const std::uint64_t heap = r.heap_target_mebibytes.value_or(0);
    const bool heap_credit = swap_credit && heap > 0 && heap < full;
    if (r.operating_physical_claim_mebibytes) {
      const std::uint64_t operating = *r.operating_physical_claim_mebibytes;
      // With swap credit the heap may be left out, but never below the operating claim. For a full
      // claim of 6144 and a heap of 4096, the rest is 2048: an operating claim of 3000 counts as
      // 3000, one of 1500 counts as 2048.
      claim = heap_credit ? std::min(full, std::max(operating, full - heap)) : operating;
    } else if (heap_credit) {
      claim = full - heap;
    }
  }
  std::uint64_t resident = 0;
  if (const auto entry = observation.process_memory.find(r.id);
      entry != observation.process_memory.end() && entry->second.resident_from_dormant_probe) {
    resident = mebibytes(entry->second.snapshot.physical_bytes);
  }
  return {claim, resident};
}

// Step 11: RAM plus unused swap (and qualified swap room) that can back full peaks.
Result<std::uint64_t> full_backing_available(std::span<const ReservationRecord> records,
                                             const AdmissionMemoryObservation& observation) {
  // Needs a host reading; the caller checks for it.
  const HostMemorySnapshot& host = *observation.host;
  const std::uint64_t swap_free = host.swap ? mebibytes(host.swap->free_bytes) : 0;
  std::uint64_t qualified = 0;
  if (observation.swap_qualified) {
    qualified = observation.qualified_unused_swap_mebibytes;
    const std::uint64_t staging = TRY(managed_disk::total_claimed_bytes(records));
    // Disk space already claimed by the records cannot also serve as room for swap to grow, so
    // qualified swap is recomputed only when such claims exist.
    if (staging > 0) {
      std::uint64_t room = 0;
      std::uint64_t swap_sum = 0;
      // The figures must agree with each other before room is derived from them: used plus free
      // swap has to equal the swap total, and no available figure may exceed its total. Otherwise
      // room stays 0 and no qualified swap is credited.
      const bool consistent =
          host.pressure == HostMemoryPressure::Normal && host.swap_growth && host.swap_growth->total_bytes != 0 &&
          host.swap_growth->total_bytes >= host.swap_growth->available_bytes && host.swap &&
          !__builtin_add_overflow(host.swap->used_bytes, host.swap->free_bytes, &swap_sum) &&
          swap_sum == host.swap->total_bytes && host.available_physical_bytes <= host.total_physical_bytes;
      if (consistent) {
        const std::uint64_t burst_bytes =
            calc::structural_memory_limits(mebibytes(host.total_physical_bytes)).burst_reserve_mebibytes * kMebibyte;
        // Room is the smaller of RAM size minus present swap, and growth space minus staging and
        // burst reserve. With 32 GiB RAM, 4 GiB swap, 100 GiB growth space, 60 GiB staged and a 2
        // GiB reserve that is min(28, 38), so 28 GiB. The subtractions stop at zero, so staging
        // larger than the space yields no room.
        const std::uint64_t room_bytes =
            std::min(saturating_sub(host.total_physical_bytes, host.swap->total_bytes),
                     saturating_sub(saturating_sub(host.swap_growth->available_bytes, staging), burst_bytes));
        if ((room_bytes | host.swap->free_bytes) >= kMebibyte) room = mebibytes(room_bytes);
      }
      // The recomputed room can lower the qualified figure but not raise it.
      qualified = std::min(qualified, room);
    }
  }
  const std::uint64_t swap_backing = TRY(add(swap_free, qualified, "build-memory prospective swap backing overflowed"));
  return add(swap_backing, mebibytes(host.available_physical_bytes),
             "build-memory physical-plus-unused-swap burst headroom overflowed");
}

// Step 7: commit headroom (never on Linux: no host reports commit telemetry).
Result<std::optional<CapacityOutcome>> commit_headroom(std::span<const ReservationRecord> records,
                                                       const ReservationRequest& request,
                                                       const AdmissionMemoryObservation& observation,
                                                       const ClaimFigures& figures, std::optional<std::size_t> exact,
                                                       std::uint64_t epoch) {
  // Needs both a host reading and its available commit; the caller tests them before coming here.
  const HostMemorySnapshot& host = *observation.host;
  std::uint64_t outstanding = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ReservationRecord& r = records[i];
    // A record without a commit claim counts with its full physical claim. If it is the request's
    // own record, the requested growth is added, so the new size is what gets checked.
    std::uint64_t commit = r.predicted_windows_commit_claim_mebibytes.value_or(r.full_claim_mebibytes());
    if (exact && *exact == i)
      commit = TRY(add(commit, figures.commit_growth_mebibytes, "build-memory Windows commit retarget overflowed"));
    std::uint64_t charged = 0;
    if (const auto entry = observation.process_memory.find(r.id);
        entry != observation.process_memory.end() && entry->second.snapshot.private_commit_bytes) {
      charged = mebibytes(*entry->second.snapshot.private_commit_bytes);
    }
    // Just the part not yet charged is still to come: a claim of 6000 MiB with 2500 charged leaves
    // 3500. The available commit already reflects what is charged, so counting the whole claim
    // would charge it twice.
    outstanding = TRY(
        add(outstanding, saturating_sub(commit, charged), "build-memory Windows commit outstanding growth overflowed"));
  }
  const std::uint64_t burst = calc::structural_memory_limits(epoch).burst_reserve_mebibytes;
  std::uint64_t required = TRY(add(outstanding, burst, "required build-memory Windows commit headroom overflowed"));
  // With no record of its own the request was not in the loop, so its growth is added here. A
  // request naming a compiler that is already running gets that process's present charge deducted,
  // looked up under the request id.
  if (!exact) {
    std::uint64_t own_charge = 0;
    if (request.compiler) {
      if (const auto entry = observation.process_memory.find(request.id);
          entry != observation.process_memory.end() && entry->second.snapshot.private_commit_bytes) {
        own_charge = mebibytes(*entry->second.snapshot.private_commit_bytes);
      }
    }
    required = TRY(add(required, saturating_sub(figures.commit_growth_mebibytes, own_charge),
                       "required build-memory Windows commit headroom overflowed"));
  }
  // The caller skips its own pressure check when it takes this path, so the check has to stay
  // here.
  if (high_pressure(host.pressure)) {
    return std::optional<CapacityOutcome>(CapacityOutcome{AdmissionRejection::host_memory_pressure(host.pressure)});
  }
  const std::uint64_t available = mebibytes(*host.available_commit_bytes);
  if (available < required) {
    return std::optional<CapacityOutcome>(
        CapacityOutcome{AdmissionRejection::insufficient_windows_commit_headroom(available, required)});
  }
  // Empty means that commit is sufficient and the caller goes on with the physical checks; it is
  // not an admission yet.
  return std::optional<CapacityOutcome>();
}

}  // namespace

std::optional<RequestedClaimGrowth> requested_claim_growth(std::span<const ReservationRecord> records,
                                                           const ReservationRequest& request) {
  // Growth is defined only for a request that names no compiler and carries a predicted claim. The
  // observation entry point treats an empty answer as an error.
  if (request.compiler || !request.predicted_physical_claim_mebibytes) return std::nullopt;
  std::uint64_t p = *request.predicted_physical_claim_mebibytes;
  // Without an operating claim the request is expected to use its complete claim.
  std::uint64_t o = request.operating_physical_claim_mebibytes.value_or(p);
  std::optional<std::uint64_t> commit = request.predicted_windows_commit_claim_mebibytes;
  RequestedClaimGrowth growth;
  growth.host_total_epoch_mebibytes = request.host_total_epoch_mebibytes;
  const auto exact = exact_record_index(records, request);
  // With no record for this key, the whole claim is growth.
  if (!exact) {
    growth.physical_claim_mebibytes = p;
    growth.physical_growth_mebibytes = p;
    growth.operating_claim_mebibytes = o;
    growth.operating_growth_mebibytes = o;
    growth.commit_grows = commit.has_value();
    growth.commit_growth_mebibytes = commit.value_or(0);
    return growth;
  }
  const ReservationRecord& r = records[*exact];
  const std::uint64_t rp = r.full_claim_mebibytes();
  const std::uint64_t ro = r.operating_physical_claim_mebibytes.value_or(rp);
  const std::uint64_t rc = r.predicted_windows_commit_claim_mebibytes.value_or(r.target_mebibytes);
  // The request's own preparation is either still Prepared with no fallback, or Bound while a
  // fallback target is kept for a replacement.
  const bool own_preparation = r.preparation_owner && *r.preparation_owner == request.preparation_owner &&
                               ((r.phase == ReservationPhase::Prepared && !r.preparation_fallback_target_mebibytes) ||
                                (r.phase == ReservationPhase::Bound && r.preparation_fallback_target_mebibytes));
  // A full-budget request on such a record, or on a bound one with no preparation, keeps the
  // larger of both claims and so cannot shrink it. A request for 5000 against a recorded 6144
  // claims 6144 with a growth of 0.
  if (request.full_budget_target && (own_preparation || (!r.preparation_owner && r.phase == ReservationPhase::Bound))) {
    p = std::max(p, rp);
    o = std::max(o, ro);
    // A record that has a physical claim but no commit claim offers no commit figure to keep, so
    // the requested one stands.
    if (!r.predicted_physical_claim_mebibytes || r.predicted_windows_commit_claim_mebibytes) {
      commit = std::max(commit.value_or(0), rc);
    }
  }
  // For that same kind of record the base is 0 and the entire requested commit counts as growth.
  // Otherwise growth is measured from the recorded commit, or from the record's target if there is
  // none.
  const std::uint64_t commit_base =
      r.predicted_physical_claim_mebibytes && !r.predicted_windows_commit_claim_mebibytes ? 0 : rc;
  growth.physical_claim_mebibytes = p;
  // Growth stops at zero for a smaller request: 8192 against a recorded 6144 grows by 2048, 5000
  // against 6144 by 0.
  growth.physical_growth_mebibytes = saturating_sub(p, rp);
  growth.operating_claim_mebibytes = o;
  growth.operating_growth_mebibytes = saturating_sub(o, ro);
  growth.commit_grows = commit_base < commit.value_or(0);
  // Commit can exceed the base only when it holds a value, which is why the dereference is valid
  // in this branch.
  growth.commit_growth_mebibytes = growth.commit_grows ? *commit - commit_base : 0;
  return growth;
}

Result<CapacityOutcome> opening_snapshot_headroom_rejection(const HostMemorySnapshot& snapshot,
                                                            const RequestedClaimGrowth& growth) {
  // Judges wholly new claims only. If a record already covers part, as with a claim of 8192 and a
  // growth of 2048, the decision is left to the complete evaluation.
  if (growth.physical_growth_mebibytes != growth.physical_claim_mebibytes) return CapacityOutcome{};
  const calc::StructuralMemoryLimits limits =
      calc::structural_memory_limits(growth.host_total_epoch_mebibytes.value_or(0));
  if (growth.operating_growth_mebibytes > 0) {
    const bool normal = snapshot.pressure == HostMemoryPressure::Normal;
    const std::uint64_t reserve = normal ? limits.physical_reserve_mebibytes : limits.burst_reserve_mebibytes;
    // On a calm host with complete swap figures, swap may still back the claim, so a shortage of
    // RAM alone must not reject it this early. In the other cases RAM has to cover reserve plus
    // growth.
    const bool ram_only = !normal || !snapshot.swap_activity || !snapshot.swap_activity->observed_at ||
                          !snapshot.swap_growth || !snapshot.swap;
    if (ram_only) {
      const std::uint64_t required =
          TRY(add(reserve, growth.operating_growth_mebibytes,
                  "minimum build-memory physical headroom overflowed before process observation"));
      const std::uint64_t available = mebibytes(snapshot.available_physical_bytes);
      // An exact fit passes: with a reserve of 2048 and a growth of 4096, 6144 MiB available is
      // enough and 6143 is not.
      if (available < required) {
        return CapacityOutcome{AdmissionRejection::insufficient_physical_headroom(available, required)};
      }
    }
  }
  // Without commit telemetry this check is skipped here, and the complete evaluation deals with
  // it.
  if (growth.commit_grows && snapshot.available_commit_bytes) {
    const std::uint64_t required =
        TRY(add(limits.burst_reserve_mebibytes, growth.commit_growth_mebibytes,
                "minimum build-memory Windows commit headroom overflowed before process observation"));
    const std::uint64_t available = mebibytes(*snapshot.available_commit_bytes);
    if (available < required) {
      return CapacityOutcome{AdmissionRejection::insufficient_windows_commit_headroom(available, required)};
    }
  }
  return CapacityOutcome{};
}

Result<AdmissionMemoryObservation> capture_memory_observation_for_request(
    const AdmissionState& state, const ReservationRequest& request, const MemoryTelemetryObserver& telemetry,
    const std::optional<ExtraBinding>& extra_binding) {
  const auto growth = requested_claim_growth(state.records, request);
  if (!growth) return VelmoraError::message("claim-aware build-memory observation lost its requested growth");
  // A request that does not grow needs no telemetry; the observation then carries just the state,
  // with no host reading.
  if (!growth->grows()) {
    AdmissionMemoryObservation observation;
    observation.state = state;
    return observation;
  }
  if (!request.host_total_epoch_mebibytes) {
    return VelmoraError::message("claim-aware build-memory observation lost its host-total epoch");
  }
  return capture_memory_observation_inner(state, telemetry, growth, extra_binding, &request);
}

Result<AdmissionMemoryObservation> capture_memory_observation_inner(const AdmissionState& state,
                                                                    const MemoryTelemetryObserver& telemetry,
                                                                    const std::optional<RequestedClaimGrowth>& growth,
                                                                    const std::optional<ExtraBinding>& extra_binding,
                                                                    const ReservationRequest* request) {
  const rt::Clock::time_point window_end = rt::Clock::now() + kObservationWindow;
  rt::Clock::time_point deadline = window_end;
  // The observer may shorten the probe window but not extend it.
  if (const auto asked = telemetry.optional_active_probe_deadline(window_end)) deadline = std::min(deadline, *asked);

  AdmissionMemoryObservation observation;
  observation.state = state;
  auto opening = telemetry.host_snapshot();
  // A missing host reading is not an error here. The observation goes back without a host, and the
  // outcome decides what that means.
  if (!opening) return observation;

  if (growth) {
    const std::uint64_t observed = mebibytes(opening->total_physical_bytes);
    // Compared before the slower process readings, so a plan made for another host size fails
    // early. An absent epoch also counts as different.
    if (growth->host_total_epoch_mebibytes != observed) {
      return epoch_changed(growth->host_total_epoch_mebibytes.value_or(0), observed);
    }
  }
  bool opening_only = high_pressure(opening->pressure);
  // An extra binding belongs to a process that may already hold part of the claim, so the headroom
  // shortcut is not applied to it; high pressure still ends the observation early.
  if (!extra_binding && growth) {
    opening_only = opening_only || !TRY(opening_snapshot_headroom_rejection(*opening, *growth)).admitted();
  }
  const auto close = [&]() -> Result<std::optional<HostMemorySnapshot>> {
    auto closing = telemetry.host_snapshot();
    // The opening and closing readings are combined into one. A failed closing reading is passed
    // on as empty rather than replaced by the opening one.
    return conservative_host_epoch(*opening, closing ? std::optional<HostMemorySnapshot>(*closing) : std::nullopt);
  };
  if (opening_only) {
    observation.host = TRY(close());
    // Tells the outcome that no process was measured and that it must repeat the opening checks
    // instead of the full calculation.
    observation.opening_only = true;
    return observation;
  }

  observe_process_memory(observation, telemetry);
  if (extra_binding) {
    const bool recorded = std::any_of(state.records.begin(), state.records.end(),
                                      [&](const ReservationRecord& r) { return r.compiler == extra_binding->binding; });
    // If a record already names this compiler, it was measured under the record's id, and a second
    // entry would count the same process twice.
    if (!recorded) {
      if (auto answer = telemetry.exact_process_snapshot(extra_binding->binding); answer && *answer) {
        observation.process_memory.emplace(extra_binding->key, **answer);
      }
    }
  }

  bool probe = true;
  if (request && growth) {
    // Works on a copy so that the opening reading does not end up in the real observation. If the
    // claim already fits, the probes cannot be needed and are skipped; a rejection or an error
    // here is not returned but leads to probing.
    AdmissionMemoryObservation so_far = observation;
    so_far.host = *opening;
    const auto preliminary = dynamic_capacity_outcome(state.records, *request, so_far, *growth);
    probe = !(preliminary && preliminary->admitted());
  }
  if (probe) probe_active_compilers(observation, telemetry, deadline);

  // Taken after the process readings, so that the host figures cover the time in which those were
  // made.
  observation.host = TRY(close());
  if (!observation.host) {
    // Process figures are of no use without host figures from the same window, so they are dropped
    // together.
    observation.process_memory.clear();
    return observation;
  }
  const auto qualification = swap_policy::qualify_swap_admission(*observation.host);
  observation.swap_qualified = qualification.qualified;
  observation.qualified_unused_swap_mebibytes = qualification.qualified_unused_swap_mebibytes;
  return observation;
}

Result<CapacityOutcome> dynamic_capacity_outcome(std::span<const ReservationRecord> records,
                                                 const ReservationRequest& request,
                                                 const AdmissionMemoryObservation& observation,
                                                 const ClaimFigures& figures) {
  // Steps 1 to 3.
  if (!request.host_total_epoch_mebibytes) {
    return VelmoraError::message("claim-aware build-memory admission lost its host-total epoch");
  }
  const std::uint64_t epoch = *request.host_total_epoch_mebibytes;
  const std::optional<HostMemorySnapshot>& host = observation.host;
  if (host && mebibytes(host->total_physical_bytes) != epoch) {
    return epoch_changed(epoch, mebibytes(host->total_physical_bytes));
  }
  if (observation.opening_only) {
    // An opening-only observation lacks a host when its closing reading could not be used.
    if (!host) return CapacityOutcome{AdmissionRejection::host_telemetry_unavailable()};
    if (high_pressure(host->pressure)) return CapacityOutcome{AdmissionRejection::host_memory_pressure(host->pressure)};
    RequestedClaimGrowth growth;
    static_cast<ClaimFigures&>(growth) = figures;
    growth.host_total_epoch_mebibytes = epoch;
    const CapacityOutcome opening = TRY(opening_snapshot_headroom_rejection(*host, growth));
    // With no process figures, such an observation can support a rejection but not an admission.
    // If the repeated check finds room, the reason for stopping early is gone and the attempt ends
    // in an error.
    if (opening.admitted()) return VelmoraError::message("build-memory opening rejection lost its capacity evidence");
    return opening;
  }

  // Steps 4 and 5.
  const bool swap_credit = host && host->pressure == HostMemoryPressure::Normal && observation.swap_qualified;
  std::vector<calc::ExistingMemoryClaim> claims;
  std::vector<std::uint64_t> full_claims;
  claims.reserve(records.size() + 1);
  full_claims.reserve(records.size() + 1);
  // Both lists follow the order of the records, so the index of the request's own record is valid
  // in each of them.
  for (const ReservationRecord& r : records) {
    claims.push_back(existing_claim(r, observation, swap_credit));
    full_claims.push_back(r.full_claim_mebibytes());
  }
  std::optional<std::size_t> exact = exact_record_index(records, request);

  // Steps 6 to 9.
  if (host && host->available_commit_bytes && !request.predicted_windows_commit_claim_mebibytes) {
    // A host that reports commit needs a commit claim to check; leaving it out must not slip past
    // the check.
    return VelmoraError::message("build-memory admission has Windows commit telemetry but no candidate commit claim");
  }
  const bool commit_step = figures.commit_grows && host && host->available_commit_bytes;
  if (commit_step) {
    if (auto refused = TRY(commit_headroom(records, request, observation, figures, exact, epoch))) return *refused;
  } else if (host && high_pressure(host->pressure)) {
    return CapacityOutcome{AdmissionRejection::host_memory_pressure(host->pressure)};
  }
  // Only commit can still grow here. If it was checked above, the request is admitted; if it grows
  // but the host offers no commit figure, it is refused as unobservable.
  if (figures.physical_growth_mebibytes == 0 && figures.operating_growth_mebibytes == 0) {
    if (figures.commit_grows && !commit_step) return CapacityOutcome{AdmissionRejection::host_telemetry_unavailable()};
    return CapacityOutcome{};
  }

  // Step 10: the candidate's operating figures.
  const std::uint64_t physical = figures.physical_claim_mebibytes;
  const std::uint64_t heap = request.heap_target_mebibytes.value_or(0);
  const bool heap_credit = heap > 0 && heap < physical;
  std::uint64_t operating_peak = figures.operating_claim_mebibytes;
  std::uint64_t operating_growth = figures.operating_growth_mebibytes;
  if (swap_credit) {
    // The request's own operating claim comes first, then the one on its record.
    std::optional<std::uint64_t> base = request.operating_physical_claim_mebibytes;
    if (!base && exact) base = records[*exact].operating_physical_claim_mebibytes;
    if (base) {
      // With a physical claim of 8192, a heap of 4096 and an operating claim of 3000, the non-heap
      // part of 4096 is larger and becomes the peak. A heap of zero or one as large as the claim
      // gives no credit.
      operating_peak = heap_credit ? std::min(physical, std::max(*base, physical - heap)) : *base;
    } else {
      operating_peak = heap_credit ? physical - heap : physical;
    }
    // The growth computed against the record is used only while the credited peak is at least as
    // large. Otherwise, or without a record, the whole peak counts as growth.
    operating_growth = exact && operating_peak >= figures.operating_growth_mebibytes
                           ? figures.operating_growth_mebibytes
                           : operating_peak;
  } else if (!host) {
    // With no host reading the discounts are withdrawn and the complete physical figures are used.
    operating_peak = physical;
    operating_growth = figures.physical_growth_mebibytes;
  }

  // Step 11.
  std::uint64_t backing = 0;
  if (host) backing = TRY(full_backing_available(records, observation));

  // Step 12: a compiler without an exact record counts itself as an existing claim.
  if (request.compiler && !exact) {
    std::uint64_t resident = 0;
    if (const auto entry = observation.process_memory.find(request.id);
        entry != observation.process_memory.end() && entry->second.resident_from_dormant_probe) {
      resident = mebibytes(entry->second.snapshot.physical_bytes);
    }
    claims.push_back({operating_peak, resident});
    full_claims.push_back(physical);
    // The new entry is last in both lists, so this index refers to the candidate itself. Pushing
    // to only one list would misalign them.
    exact = claims.size() - 1;
  }

  // Step 13.
  std::optional<calc::FullPeakBacking> block;
  if (host) block = calc::FullPeakBacking{exact, full_claims, backing, physical, figures.physical_growth_mebibytes};
  calc::AdmissionContext context;
  context.existing_claims = std::move(claims);
  context.full_backing = std::move(block);
  context.total_physical_mebibytes = epoch;
  context.available_physical_mebibytes = host ? mebibytes(host->available_physical_bytes) : 0;
  context.host_telemetry_unavailable = !host;
  context.pressure = host ? host->pressure : HostMemoryPressure::Unknown;
  calc::ResourceAdmissionOutcome outcome;
  if (request.kind == RequestKind::EnginePreparation) {
    TRY(engine_preparation::validate_request(request));
    // A preparation has to be charged for its whole target. A record under the same key, a
    // compiler entry from the step above or a discounted peak would each charge less.
    if (exact || operating_peak != request.target_mebibytes || operating_growth != request.target_mebibytes) {
      return VelmoraError::message("Engine preparation cannot reuse or discount a physical claim");
    }
    calc::PreparationMemoryAdmissionInput in;
    // Moves the shared part into the calculator's input; the context must not be read after this
    // in either branch.
    static_cast<calc::AdmissionContext&>(in) = std::move(context);
    in.complete_physical_demand_mebibytes = operating_peak;
    outcome = calc::calculate_preparation_memory_admission(in);
  } else {
    if (!request.heap_target_mebibytes) {
      return VelmoraError::message("claim-aware build-memory admission lost its heap target");
    }
    calc::BuildMemoryAdmissionInput in;
    static_cast<calc::AdmissionContext&>(in) = std::move(context);
    in.candidate_heap_mebibytes = *request.heap_target_mebibytes;
    in.candidate_predicted_claim_mebibytes = operating_peak;
    in.candidate_operating_growth_mebibytes = operating_growth;
    outcome = calc::calculate_build_memory_admission(in);
  }

  // Step 14.
  if (outcome.admitted()) return CapacityOutcome{};
  // These four describe the present state of the host and are returned as rejections. Any other
  // kind means that the claim itself cannot be valid, which becomes an error.
  switch (outcome.rejection->kind) {
    case AdmissionRejectionKind::HostMemoryPressure:
    case AdmissionRejectionKind::InsufficientPhysicalHeadroom:
    case AdmissionRejectionKind::HostTelemetryUnavailable:
    case AdmissionRejectionKind::InsufficientBurstBackingHeadroom:
      return CapacityOutcome{outcome.rejection};
    default:
      break;
  }
  return VelmoraError::message(fmt::format("build-memory admission rejected an invalid or unrepresentable claim: {}",
                                           outcome.rejection->text()));
}

std::string capacity_rejection_description(const AdmissionRejection& rejection) {
  switch (rejection.kind) {
    case AdmissionRejectionKind::HostMemoryPressure:
      return fmt::format("host memory pressure is {}; new compiler work cannot be admitted",
                         calc::host_memory_pressure_name(rejection.pressure));
    case AdmissionRejectionKind::InsufficientPhysicalHeadroom:
      return fmt::format("live RAM: required at least {} MiB, available {} MiB", rejection.required_mebibytes,
                         rejection.available_mebibytes);
    case AdmissionRejectionKind::HostTelemetryUnavailable:
      return "a complete fresh host-memory observation is unavailable";
    case AdmissionRejectionKind::InsufficientBurstBackingHeadroom:
      return fmt::format("full-peak backing (RAM plus qualified unused swap): required {} MiB, available {} MiB",
                         rejection.required_mebibytes, rejection.available_mebibytes);
    case AdmissionRejectionKind::InsufficientWindowsCommitHeadroom:
      return fmt::format("Windows commit: required at least {} MiB, available {} MiB", rejection.required_mebibytes,
                         rejection.available_mebibytes);
    default:
      break;
  }
  // Reached for kinds that describe the claim rather than the host, so the rejection's own text is
  // used.
  return fmt::format("invalid memory claim: {}", rejection.text());
}

std::uint64_t claim_accounting_budget(const WorkloadClaim& claim, bool capacity_enforcement) {
  // Without enforcement the budget is a fixed bound and does not read the host total, which may be
  // zero in that mode.
  if (!capacity_enforcement) return calc::kMaximumHeapMebibytes;
  return calc::structural_memory_limits(claim.host_total_mebibytes).hard_heap_ceiling_mebibytes;
}

Result<std::uint64_t> total_reserved_capacity_mebibytes(std::span<const ReservationRecord> records) {
  std::uint64_t total = 0;
  for (const ReservationRecord& r : records) {
    // Adds full claims, not operating ones, so the total is what all records could reach at their
    // peaks. No records give 0.
    total = TRY(add(total, r.full_claim_mebibytes(), "durable build-memory predicted reservation total overflowed"));
  }
  return total;
}

Status validate_candidate_claim_with_capacity_enforcement(const WorkloadClaim& claim, bool capacity_enforcement) {
  const std::uint64_t heap = claim.heap_mebibytes;
  if (heap == 0 || claim.predicted_physical_claim_mebibytes == 0 ||
      (capacity_enforcement && claim.host_total_mebibytes == 0)) {
    return VelmoraError::message(
        "build-memory host total, heap, and predicted physical claim must be non-zero MiB values");
  }
  // An absent claim does not equal zero and passes; only a claim that is present and zero is
  // refused. The operating claim below follows the same rule.
  if (claim.predicted_windows_commit_claim_mebibytes == std::uint64_t{0}) {
    return VelmoraError::message("build-memory predicted Windows commit claim must be a non-zero MiB value");
  }
  if (claim.operating_physical_claim_mebibytes == std::uint64_t{0}) {
    return VelmoraError::message("build-memory operating physical claim must be a non-zero MiB value");
  }
  // The heap is part of the process, so a 4096 MiB heap with a predicted claim of 4000 contradicts
  // itself.
  if (claim.predicted_physical_claim_mebibytes < heap ||
      (claim.predicted_windows_commit_claim_mebibytes && *claim.predicted_windows_commit_claim_mebibytes < heap)) {
    return VelmoraError::message("build-memory predicted claims cannot be smaller than the largest JVM heap");
  }
  if (claim.operating_physical_claim_mebibytes &&
      *claim.operating_physical_claim_mebibytes > claim.predicted_physical_claim_mebibytes) {
    return VelmoraError::message("build-memory operating physical claim cannot exceed its complete physical claim");
  }
  if (capacity_enforcement) {
    const std::uint64_t budget = claim_accounting_budget(claim, true);
    // A heap exactly at the ceiling is accepted. The zero host total was refused above, so the
    // ceiling rests on a real figure.
    if (budget < heap) {
      return VelmoraError::message(fmt::format(
          "build-memory heap of {} MiB exceeds the structural per-process ceiling of {} MiB", heap, budget));
    }
  } else if (heap > calc::kMaximumHeapMebibytes) {
    return VelmoraError::message("build-memory heap exceeds the supported configured JVM heap bound");
  }
  return ok();
}

}  // namespace velmora::build_memory_admission
