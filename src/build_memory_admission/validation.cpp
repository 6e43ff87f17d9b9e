/*
 * Checks the inputs of build-memory admission and the complete registry document. decode_state
 * parses the stored bytes and hands the result to validate_state, which applies the field checks
 * and the record helpers in a fixed order and returns the first failure. Later checks lean on
 * earlier ones, for instance when they dereference an optional whose presence was just
 * established, so the order matters for more than the error text. Apart from
 * canonical_project_root, which asks the filesystem, the checks work on the values alone.
 */
#include "build_memory_admission/validation.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>

namespace velmora::build_memory_admission {

namespace {

// `what` completes the sentence, so it has to be a noun phrase: "a zero predicted resource claim"
// gives "registry contains a zero predicted resource claim and was preserved".
VelmoraError preserved(std::string_view what) {
  return VelmoraError::message(fmt::format("build-memory admission registry contains {} and was preserved", what));
}

// Uppercase is refused so that a value has one spelling; ids and digests are compared as plain
// strings.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts the 8-4-4-4-12 layout of a UUID in lowercase, with hyphens at offsets 8, 13, 18 and 23.
// The version and variant digits are not examined. The length test comes first and makes the
// indexing valid.
bool is_reservation_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

// Looks at the text alone and not at the disk, so a registry still decodes after a project
// directory has been deleted. The empty test has to come before front().
bool is_canonical_root_shape(std::string_view root) {
  return !root.empty() && root.size() <= kMaximumProjectRootBytes && root.front() == '/' &&
         root.find('\0') == std::string_view::npos;
}

// Rules 5 to 7 of a record's claim fields.
Status validate_record_claims(const ReservationRecord& r) {
  // The largest heap must be non-zero and fit the admission budget, and a predicted claim must
  // cover it: with a heap of 4096, a predicted claim of 3000 is refused and 4096 passes.
  if (r.heap_target_mebibytes) {
    TRY(validate_capacity_request(r.admission_budget_mebibytes, *r.heap_target_mebibytes));
    const std::uint64_t heap = *r.heap_target_mebibytes;
    if ((r.predicted_physical_claim_mebibytes && *r.predicted_physical_claim_mebibytes < heap) ||
        (r.predicted_windows_commit_claim_mebibytes && *r.predicted_windows_commit_claim_mebibytes < heap)) {
      return preserved("a predicted claim smaller than its JVM heap");
    }
  }
  // An absent claim is fine, a stored zero is not.
  for (const auto& claim : {r.predicted_physical_claim_mebibytes, r.operating_physical_claim_mebibytes,
                            r.predicted_windows_commit_claim_mebibytes}) {
    if (claim && *claim == 0) return preserved("a zero predicted resource claim");
  }
  const bool predicted = r.predicted_physical_claim_mebibytes.has_value();
  // Heap and predicted physical claim come as a pair, and the operating and Windows commit claims
  // need that pair. A record thus either has the pair or has none of the four fields.
  if (r.heap_target_mebibytes.has_value() != predicted ||
      (!predicted && (r.operating_physical_claim_mebibytes || r.predicted_windows_commit_claim_mebibytes))) {
    return preserved("an incomplete claim-aware record");
  }
  // The predicted claim can be dereferenced because the test above has refused an operating claim
  // without one.
  if (r.operating_physical_claim_mebibytes &&
      *r.operating_physical_claim_mebibytes > *r.predicted_physical_claim_mebibytes) {
    return preserved("an operating physical claim larger than its complete physical claim");
  }
  return ok();
}

// Rule 14: the fallback claim of a replacement preparation.
Status validate_fallback_claim(const ReservationClaimSnapshot& claim, std::uint64_t fallback_target) {
  // The fallback target is measured against the budget kept in the snapshot; validate_record_shape
  // measures it against the record's current budget as well.
  TRY(validate_capacity_request(claim.admission_budget_mebibytes, fallback_target));
  if (claim.heap_target_mebibytes) {
    const std::uint64_t heap = *claim.heap_target_mebibytes;
    TRY(validate_capacity_request(claim.admission_budget_mebibytes, heap));
    if ((claim.predicted_physical_claim_mebibytes && *claim.predicted_physical_claim_mebibytes < heap) ||
        (claim.predicted_windows_commit_claim_mebibytes && *claim.predicted_windows_commit_claim_mebibytes < heap)) {
      return preserved("a replacement fallback claim smaller than its JVM heap");
    }
  }
  // An empty optional doesn't compare equal to zero, so these tests catch a stored zero and let an
  // absent claim pass.
  const bool zero = (claim.predicted_physical_claim_mebibytes == std::uint64_t{0}) ||
                    (claim.operating_physical_claim_mebibytes == std::uint64_t{0}) ||
                    (claim.predicted_windows_commit_claim_mebibytes == std::uint64_t{0});
  const bool predicted = claim.predicted_physical_claim_mebibytes.has_value();
  // As with a record's own claims, heap and predicted claim must both be present or both be
  // absent. The comparison after it relies on this when it dereferences the predicted claim.
  if (zero || (claim.operating_physical_claim_mebibytes && !predicted) ||
      claim.heap_target_mebibytes.has_value() != predicted) {
    return preserved("an invalid replacement fallback claim");
  }
  if (claim.operating_physical_claim_mebibytes &&
      *claim.operating_physical_claim_mebibytes > *claim.predicted_physical_claim_mebibytes) {
    return preserved("a replacement fallback operating claim larger than its complete physical claim");
  }
  // Catches the one partial form that is left: a Windows commit claim standing alone, with no
  // heap, predicted or operating claim beside it.
  if (!claim.heap_target_mebibytes && !predicted && !claim.operating_physical_claim_mebibytes &&
      claim.predicted_windows_commit_claim_mebibytes) {
    return preserved("a partial legacy replacement fallback");
  }
  return ok();
}

// Rules 13 to 15: the record's shape.
Status validate_record_shape(const ReservationRecord& r) {
  // A supervised group has a shape of its own, and this branch returns without reaching the phase
  // rules below. Owner, group leader and preparation owner must all be the same process instance,
  // in a Prepared record with no compiler and no fallback.
  if (r.supervised_process_group) {
    TRY(validate_supervised_process_group_binding(*r.supervised_process_group));
    const ProcessBinding& leader = r.supervised_process_group->leader;
    // The order inside the conjunction matters: preparation_owner is tested for presence before
    // its pid and instance id are read.
    const bool exact = leader == r.owner && r.phase == ReservationPhase::Prepared && !r.compiler &&
                       r.preparation_owner && r.preparation_owner->pid == leader.pid &&
                       r.preparation_owner->process_instance_id == r.owner.process_instance_id &&
                       !r.preparation_fallback_target_mebibytes && !r.preparation_fallback_claim;
    if (!exact) return preserved("an invalid supervised process-group shape");
    return ok();
  }
  if (r.phase == ReservationPhase::Prepared) {
    if (r.compiler || r.preparation_fallback_target_mebibytes || r.preparation_fallback_claim) {
      return preserved("an invalid phase shape");
    }
    // A Prepared record may lack a preparation owner, but one that is present must be a
    // well-formed binding.
    if (r.preparation_owner) TRY(validate_process_binding(*r.preparation_owner));
    return ok();
  }
  if (!r.compiler) return preserved("an invalid phase shape");
  TRY(validate_process_binding(*r.compiler));
  // A bound record without a preparation owner has no replacement under way, so leftover fallback
  // fields are refused.
  if (!r.preparation_owner) {
    if (r.preparation_fallback_target_mebibytes || r.preparation_fallback_claim) {
      return preserved("an invalid replacement preparation shape");
    }
    return ok();
  }
  // During a replacement the target may be higher than the fallback but not lower: a fallback of
  // 4096 under a target of 6144 passes, one of 8192 doesn't. The claim snapshot may be missing
  // only if the record is a legacy one.
  if (!r.preparation_fallback_target_mebibytes || *r.preparation_fallback_target_mebibytes > r.target_mebibytes ||
      (!r.preparation_fallback_claim && !r.is_legacy())) {
    return preserved("an invalid replacement preparation shape");
  }
  TRY(validate_process_binding(*r.preparation_owner));
  TRY(validate_capacity_request(r.admission_budget_mebibytes, *r.preparation_fallback_target_mebibytes));
  if (r.preparation_fallback_claim) {
    TRY(validate_fallback_claim(*r.preparation_fallback_claim, *r.preparation_fallback_target_mebibytes));
  }
  return ok();
}

// Rule 16: one durable total, refusing on overflow.
template <class F>
Status durable_total(const std::vector<ReservationRecord>& records, F per_record, std::string_view overflow) {
  // The sum is thrown away. What counts is that it fits 64 bits, so code that adds up the same
  // figures won't wrap; whether the host has room is not judged here.
  std::uint64_t total = 0;
  for (const auto& record : records) {
    if (__builtin_add_overflow(total, per_record(record), &total)) return VelmoraError::message(std::string(overflow));
  }
  return ok();
}

}  // namespace

Status validate_sha256_digest(std::string_view label, std::string_view value) {
  bool valid = value.size() == 64;
  for (const char c : value) valid = valid && is_lower_hex(c);
  if (!valid) return VelmoraError::message(fmt::format("{} must be an exact lowercase SHA-256 digest", label));
  return ok();
}

Status validate_process_binding(const ProcessBinding& binding) {
  if (binding.pid == 0) return VelmoraError::message("build-memory process binding requires a non-zero PID");
  return validate_sha256_digest("build-memory process instance id", binding.process_instance_id);
}

Status validate_supervised_process_group_binding(const SupervisedProcessGroupBinding& group) {
  TRY(validate_process_binding(group.leader));
  // Must come before the cast. A PID of 2147483648 doesn't fit a signed 32-bit integer and would
  // turn negative.
  if (group.leader.pid > kNativePidMax) {
    return VelmoraError::message("supervised build-memory leader PID exceeds the native identifier range");
  }
  const auto pid = static_cast<std::int32_t>(group.leader.pid);
  // On POSIX systems a process that starts its own session leads both the session and its process
  // group, and both ids equal its PID. Another value means the group is shared with processes
  // outside the claim.
  if (group.session_id != pid || group.process_group_id != pid) {
    return VelmoraError::message(
        "supervised build-memory identity must be one private session and process group led by the exact owner PID");
  }
  return ok();
}

Status validate_capacity_request(std::uint64_t budget, std::uint64_t target) {
  if (budget == 0 || target == 0) {
    return VelmoraError::message("build-memory budget and target must both be non-zero MiB values");
  }
  // Equality passes: a target of 4096 fits a budget of 4096.
  if (target > budget) {
    return VelmoraError::message(
        fmt::format("build-memory target of {} MiB exceeds the caller-supplied host budget of {} MiB", target, budget));
  }
  return ok();
}

Status validate_cancellation_path(const std::optional<std::filesystem::path>& marker) {
  if (marker && !marker->is_absolute()) {
    return VelmoraError::message("build-memory admission cancellation marker must be an absolute path");
  }
  return ok();
}

Result<std::filesystem::path> canonical_project_root(const std::filesystem::path& path) {
  if (!path.is_absolute()) return VelmoraError::message("build-memory admission project root must be absolute");
  std::error_code error;
  // Resolves symbolic links and dot segments and fails if the path doesn't exist. Records are
  // keyed by the root's text, so two routes to one directory have to end in the same string.
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return IoError::from_errno(error.value());
  if (!std::filesystem::is_directory(canonical, error)) {
    return VelmoraError::message(
        fmt::format("build-memory admission project root `{}` is not a directory", canonical.string()));
  }
  return canonical;
}

Status validate_state(const AdmissionState& state) {
  // Rule 1: no live managed family shares a pid with another durable workload.
  std::unordered_set<std::uint32_t> pids;
  // Collects the PIDs of owners, compilers and supervised leaders first, so that a family in the
  // first record is also checked against the last. Repeats are ignored in this pass, since one
  // process may be owner and leader at once.
  for (const auto& record : state.records) {
    pids.insert(record.owner.pid);
    if (record.compiler) pids.insert(record.compiler->pid);
    if (record.supervised_process_group) pids.insert(record.supervised_process_group->leader.pid);
  }
  for (const auto& record : state.records) {
    if (!record.managed_families) continue;
    for (const auto& family : record.managed_families->entries) {
      if (family.terminal) continue;
      // The insert both tests and records. A live family whose leader is PID 200 fails if 200 is
      // already an owner, and a second live family led by 200 fails as well. Terminal families are
      // skipped and don't reserve their PID.
      if (!pids.insert(family.group.leader.pid).second) {
        return VelmoraError::message("managed memory family overlaps another durable workload");
      }
    }
  }
  // Rule 2.
  if (state.schema_version != kAdmissionSchemaVersion) {
    return VelmoraError::message("build-memory admission registry has an unsupported schema and was preserved");
  }
  if (state.records.size() > kMaximumRecords) {
    return VelmoraError::message("build-memory admission registry exceeds its record bound and was preserved");
  }
  // Rules 3 to 15, record by record.
  std::unordered_set<std::string> ids;
  // The views point into state.records, which is const here and outlives the set. One project may
  // have several records as long as their profile digests differ.
  std::set<std::pair<std::string_view, std::string_view>> keys;
  for (const auto& r : state.records) {
    if (!is_reservation_id(r.id) || !ids.insert(r.id).second) {
      return preserved("an invalid or duplicate reservation id");
    }
    TRY(validate_capacity_request(r.admission_budget_mebibytes, r.target_mebibytes));
    TRY(validate_record_claims(r));
    TRY(validate_sha256_digest("durable build-memory profile digest", r.profile_digest));
    if (!is_canonical_root_shape(r.project_root)) return preserved("an invalid canonical project root");
    if (!keys.emplace(r.project_root, r.profile_digest).second) {
      return preserved("duplicate records for one canonical project/profile");
    }
    TRY(validate_process_binding(r.owner));
    // Gets the whole record, so the families can be checked against the claim they belong to.
    if (r.managed_families) TRY(r.managed_families->validate(r));
    TRY(validate_record_shape(r));
  }
  // Rule 16.
  TRY(durable_total(
      state.records, [](const ReservationRecord& r) { return r.target_mebibytes; },
      "durable build-memory reservation total overflowed"));
  TRY(durable_total(
      state.records, [](const ReservationRecord& r) { return r.full_claim_mebibytes(); },
      "durable build-memory predicted reservation total overflowed"));
  // A record without an operating claim is counted with its full claim.
  TRY(durable_total(
      state.records,
      [](const ReservationRecord& r) {
        return r.operating_physical_claim_mebibytes.value_or(r.full_claim_mebibytes());
      },
      "durable build-memory operating reservation total overflowed"));
  // A record that has a physical claim but no commit claim adds zero here; one with neither adds
  // its target. Three records with a commit claim of 5000, a physical claim alone, and a bare
  // target of 2048 add up to 7048.
  TRY(durable_total(
      state.records,
      [](const ReservationRecord& r) {
        if (r.predicted_windows_commit_claim_mebibytes) return *r.predicted_windows_commit_claim_mebibytes;
        return r.predicted_physical_claim_mebibytes ? std::uint64_t{0} : r.target_mebibytes;
      },
      "durable build-memory Windows commit reservation total overflowed"));
  return ok();
}

Result<AdmissionState> decode_state(const std::optional<std::string>& bytes) {
  // An absent file is a valid empty registry. An empty file is not the same thing: it goes to the
  // parser like other content.
  if (!bytes) return AdmissionState{};
  auto state = read_admission_state(*bytes);
  if (!state) {
    // Prefers the JSON reader's own text as the reason and falls back to the general error text
    // for other kinds of failure.
    const auto* reader = state.error().as<VelmoraError::Json>();
    const std::string reason = reader ? reader->error.text() : state.error().text();
    return VelmoraError::message(
        fmt::format("build-memory admission registry is invalid and was preserved: {}", reason));
  }
  // Errors from here are returned as they are, without the "is invalid" wording that a parse
  // failure gets.
  TRY(validate_state(*state));
  return std::move(*state);
}

}  // namespace velmora::build_memory_admission
