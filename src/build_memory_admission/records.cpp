/*
 * Turns the reservation registry between JSON text and AdmissionState. For reading, each object
 * type has a static table of Field rows, and read_record walks the members of a JSON object
 * against that table, nested objects coming in through setters that call another reader. The first
 * failure travels up through TRY, so a caller gets a whole state or an error, not a partly filled
 * one. Writing goes the other way through the _json helpers, which build ordered objects by hand.
 * The two halves share no table, so a key added, renamed or made optional has to be changed in
 * both.
 */
#include "build_memory_admission/records.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmora::build_memory_admission {

namespace {

using json::Value;

// One key of a record: its name, whether it is required, and how its (non-null) value is
// stored into the record.
template <class T>
struct Field {
  // Points at a string literal in the tables below, so the view stays valid as long as the table
  // does.
  std::string_view key;
  bool required;
  // For an optional key this is not called with null, since read_record skips that case first. For
  // a required key it does receive null and has to refuse it.
  std::function<Status(const Value&, T&)> read;
};

// Reads the members in document order, refusing an unlisted key at once, then fails for
// the first required key (in declaration order) that was not met. Null reads as absent for
// an optional key and is a type error for a required one.
template <class T, std::size_t N>
Result<T> read_record(const Value& value, std::string_view what, const std::array<Field<T>, N>& fields) {
  // Nested readers come through here too, so a null or a list given for a required object is
  // refused at this check.
  if (!value.is_object()) return json::invalid_type(value, what);
  // Keys that are left out keep the value-initialized member, which for the optional members means
  // no value.
  T out{};
  // Tracks presence apart from the value, so a member with a default or a legitimate zero is not
  // mistaken for one that was supplied.
  std::array<bool, N> met{};
  for (const json::Member& member : value.members()) {
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      // The scan needs no early exit because the keys within one table are distinct. An index
      // still equal to N afterwards means that no row matched.
      if (fields[i].key == member.key) index = i;
    }
    if (index == N) {
      // The key list serves the error alone, so it is built on this path and not for each object
      // read.
      std::array<std::string_view, N> keys;
      for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
      return json::unknown_field(member.value, member.key, keys);
    }
    // Set before the null test and the read. For a required key holding null, the complaint is
    // therefore about its type, raised by the reader, and not about a missing key.
    met[index] = true;
    if (member.value.is_null() && !fields[index].required) continue;
    TRY(fields[index].read(member.value, out));
  }
  // Runs after all members are seen, because keys may come in any order. An object lacking both
  // "pid" and "process_instance_id" is reported for "pid", the earlier row.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !met[i]) return json::missing_field(value, fields[i].key);
  }
  return out;
}

// Accepts an integer held in either the signed or the unsigned kind and narrows it after a range
// check. So 2147483647 passes, 2147483648 is out of range, and a value that is no integer gets a
// type error instead.
Result<std::int32_t> read_i32(const Value& value) {
  const auto out_of_range = [&] {
    return json::error_at(value, fmt::format("invalid value: {}, expected i32", value.describe()));
  };
  if (value.kind() == Value::Kind::signed_integer) {
    const std::int64_t v = value.signed_integer();
    // Both ends are tested before the cast, which would otherwise change a value such as
    // -2147483649 into a different one.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return out_of_range();
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.kind() == Value::Kind::unsigned_integer) {
    // The limit is widened to 64 unsigned bits so that both sides compare as unsigned. There is no
    // lower bound to test in this kind.
    if (value.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return out_of_range();
    }
    return static_cast<std::int32_t>(value.unsigned_integer());
  }
  return json::invalid_type(value, "i32");
}

// Setters for the common field kinds.
template <class T, class M>
auto u64_into(M T::*member) {
  // M is deduced from the member, so one setter serves plain and optional fields alike. Assigning
  // to an optional gives it a value, even when the number read is 0.
  return [member](const Value& v, T& out) -> Status {
    out.*member = TRY(json::read_u64(v));
    return ok();
  };
}
template <class T, class M>
auto u32_into(M T::*member) {
  return [member](const Value& v, T& out) -> Status {
    out.*member = TRY(json::read_u32(v));
    return ok();
  };
}
template <class T, class M>
auto i32_into(M T::*member) {
  return [member](const Value& v, T& out) -> Status {
    out.*member = TRY(read_i32(v));
    return ok();
  };
}
template <class T, class M>
auto string_into(M T::*member) {
  return [member](const Value& v, T& out) -> Status {
    out.*member = TRY(json::read_string(v));
    return ok();
  };
}
template <class T, class M, class F>
auto nested_into(M T::*member, F read) {
  // The reader passed in returns its own Result. On failure TRY leaves before the assignment, and
  // the error reaches read_record of the enclosing object.
  return [member, read](const Value& v, T& out) -> Status {
    out.*member = TRY(read(v));
    return ok();
  };
}

Result<ProcessBinding> read_process_binding(const Value& value) {
  // Built once, on the first call, and reused for later ones. The array size must equal the number
  // of rows: too many rows do not compile, while a spare slot would be a row with an empty key and
  // no reader.
  static const std::array<Field<ProcessBinding>, 2> fields{{
      {"pid", true, u32_into(&ProcessBinding::pid)},
      {"process_instance_id", true, string_into(&ProcessBinding::process_instance_id)},
  }};
  return read_record(value, "struct ProcessBinding", fields);
}

Result<SupervisedProcessGroupBinding> read_group_binding(const Value& value) {
  using G = SupervisedProcessGroupBinding;
  // The two ids are signed and limited to 32 bits, unlike the leader's pid, which is read as
  // unsigned.
  static const std::array<Field<G>, 3> fields{{
      {"leader", true, nested_into(&G::leader, read_process_binding)},
      {"session_id", true, i32_into(&G::session_id)},
      {"process_group_id", true, i32_into(&G::process_group_id)},
  }};
  return read_record(value, "struct SupervisedProcessGroupBinding", fields);
}

Result<ReservationClaimSnapshot> read_claim_snapshot(const Value& value) {
  using C = ReservationClaimSnapshot;
  // Only the budget is required, so a snapshot of a record that had none of the other four figures
  // can be read back.
  static const std::array<Field<C>, 5> fields{{
      {"admission_budget_mebibytes", true, u64_into(&C::admission_budget_mebibytes)},
      {"heap_target_mebibytes", false, u64_into(&C::heap_target_mebibytes)},
      {"predicted_physical_claim_mebibytes", false, u64_into(&C::predicted_physical_claim_mebibytes)},
      {"operating_physical_claim_mebibytes", false, u64_into(&C::operating_physical_claim_mebibytes)},
      {"predicted_windows_commit_claim_mebibytes", false, u64_into(&C::predicted_windows_commit_claim_mebibytes)},
  }};
  return read_record(value, "struct ReservationClaimSnapshot", fields);
}

Result<std::array<std::int32_t, 2>> read_filesystem_id(const Value& value) {
  if (value.kind() != Value::Kind::array) return json::invalid_type(value, "an array of length 2");
  const auto& items = value.items();
  // The length is checked before the items are indexed, so an empty or short list ends in an error
  // and not in an access past its end.
  if (items.size() != 2) {
    return json::error_at(value, fmt::format("invalid length {}, expected an array of length 2", items.size()));
  }
  // Braced initializers are evaluated left to right, so when both items are bad the error names
  // the first.
  return std::array<std::int32_t, 2>{TRY(read_i32(items[0])), TRY(read_i32(items[1]))};
}

Result<managed_disk::Volume> read_volume(const Value& value) {
  using V = managed_disk::Volume;
  static const std::array<Field<V>, 3> fields{{
      {"device", true, u64_into(&V::device)},
      {"filesystem_id", true, nested_into(&V::filesystem_id, read_filesystem_id)},
      {"block_bytes", true, u64_into(&V::block_bytes)},
  }};
  return read_record(value, "struct Volume", fields);
}

Result<managed_disk::Claim> read_disk_claim(const Value& value) {
  using C = managed_disk::Claim;
  static const std::array<Field<C>, 2> fields{{
      {"volume", true, nested_into(&C::volume, read_volume)},
      {"bytes", true, u64_into(&C::bytes)},
  }};
  return read_record(value, "struct Claim", fields);
}

Result<managed_families::Family> read_family(const Value& value) {
  using F = managed_families::Family;
  static const std::array<Field<F>, 3> fields{{
      {"attempt", true, u64_into(&F::attempt)},
      {"group", true, nested_into(&F::group, read_group_binding)},
      {"terminal", true,
       [](const Value& v, F& out) -> Status {
         out.terminal = TRY(json::read_bool(v));
         return ok();
       }},
  }};
  return read_record(value, "struct Family", fields);
}

Result<managed_families::Families> read_families(const Value& value) {
  using F = managed_families::Families;
  // An empty "entries" list differs from a missing one: the key itself is required. "disk" may be
  // absent, and then stays without a value.
  static const std::array<Field<F>, 3> fields{{
      {"entries", true,
       [](const Value& v, F& out) -> Status {
         out.entries = TRY(json::read_list(v, read_family));
         return ok();
       }},
      {"closed_unbound", true, u64_into(&F::closed_unbound)},
      {"disk", false, nested_into(&F::disk, read_disk_claim)},
  }};
  return read_record(value, "struct Families", fields);
}

Result<ReservationPhase> read_phase(const Value& value) {
  // The order matters, because read_phase maps index 0 to Prepared and the other index to Bound.
  // The spellings must also match those of reservation_phase_name, which the writer uses.
  static constexpr std::array<std::string_view, 2> spellings{"prepared", "bound"};
  const std::size_t index = TRY(json::read_variant(value, spellings));
  return index == 0 ? ReservationPhase::Prepared : ReservationPhase::Bound;
}

Result<ReservationRecord> read_reservation_record(const Value& value) {
  using R = ReservationRecord;
  // Rows are checked one by one and never against each other. A record with phase "bound" and no
  // "compiler", or with a fallback target and no fallback claim, therefore reads without error
  // here.
  static const std::array<Field<R>, 18> fields{{
      {"id", true, string_into(&R::id)},
      {"target_mebibytes", true, u64_into(&R::target_mebibytes)},
      {"admission_budget_mebibytes", true, u64_into(&R::admission_budget_mebibytes)},
      {"heap_target_mebibytes", false, u64_into(&R::heap_target_mebibytes)},
      {"predicted_physical_claim_mebibytes", false, u64_into(&R::predicted_physical_claim_mebibytes)},
      {"operating_physical_claim_mebibytes", false, u64_into(&R::operating_physical_claim_mebibytes)},
      {"predicted_windows_commit_claim_mebibytes", false, u64_into(&R::predicted_windows_commit_claim_mebibytes)},
      {"profile_digest", true, string_into(&R::profile_digest)},
      {"project_root", true, string_into(&R::project_root)},
      {"owner", true, nested_into(&R::owner, read_process_binding)},
      {"preparation_owner", false, nested_into(&R::preparation_owner, read_process_binding)},
      {"preparation_fallback_target_mebibytes", false, u64_into(&R::preparation_fallback_target_mebibytes)},
      {"preparation_fallback_claim", false, nested_into(&R::preparation_fallback_claim, read_claim_snapshot)},
      {"supervised_process_group", false, nested_into(&R::supervised_process_group, read_group_binding)},
      {"managed_families", false, nested_into(&R::managed_families, read_families)},
      {"phase", true, nested_into(&R::phase, read_phase)},
      {"compiler", false, nested_into(&R::compiler, read_process_binding)},
      {"created_at_unix_ms", true, u64_into(&R::created_at_unix_ms)},
  }};
  return read_record(value, "struct ReservationRecord", fields);
}

Result<AdmissionState> read_state_value(const Value& value) {
  using S = AdmissionState;
  // AdmissionState gives schema_version a default, but the row is required, so a document without
  // the key fails instead of passing as the current schema. The text found is stored without being
  // compared with kAdmissionSchemaVersion.
  static const std::array<Field<S>, 2> fields{{
      {"schema_version", true, string_into(&S::schema_version)},
      {"records", true,
       [](const Value& v, S& out) -> Status {
         out.records = TRY(json::read_list(v, read_reservation_record));
         return ok();
       }},
  }};
  return read_record(value, "struct AdmissionState", fields);
}

// Writing.

using nlohmann::ordered_json;

// Leaves the key out instead of writing null. A value of 0 is still written, which keeps it
// distinct from no value when the record is read back, as is_legacy needs.
void put_optional(ordered_json& object, const char* key, const std::optional<std::uint64_t>& value) {
  if (value) object[key] = *value;
}

// An ordered_json object keeps its keys in insertion order, so the order of assignments in these
// helpers is the order in the written document.
ordered_json binding_json(const ProcessBinding& binding) {
  ordered_json out = ordered_json::object();
  out["pid"] = binding.pid;
  out["process_instance_id"] = binding.process_instance_id;
  return out;
}

ordered_json group_json(const SupervisedProcessGroupBinding& group) {
  ordered_json out = ordered_json::object();
  out["leader"] = binding_json(group.leader);
  out["session_id"] = group.session_id;
  out["process_group_id"] = group.process_group_id;
  return out;
}

ordered_json claim_snapshot_json(const ReservationClaimSnapshot& claim) {
  ordered_json out = ordered_json::object();
  out["admission_budget_mebibytes"] = claim.admission_budget_mebibytes;
  put_optional(out, "heap_target_mebibytes", claim.heap_target_mebibytes);
  put_optional(out, "predicted_physical_claim_mebibytes", claim.predicted_physical_claim_mebibytes);
  put_optional(out, "operating_physical_claim_mebibytes", claim.operating_physical_claim_mebibytes);
  put_optional(out, "predicted_windows_commit_claim_mebibytes", claim.predicted_windows_commit_claim_mebibytes);
  return out;
}

ordered_json families_json(const managed_families::Families& families) {
  // Stays an array when there are no families, so the required "entries" key is written as an
  // empty list that read_families accepts.
  ordered_json entries = ordered_json::array();
  for (const auto& family : families.entries) {
    ordered_json entry = ordered_json::object();
    entry["attempt"] = family.attempt;
    entry["group"] = group_json(family.group);
    entry["terminal"] = family.terminal;
    entries.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["entries"] = std::move(entries);
  out["closed_unbound"] = families.closed_unbound;
  if (families.disk) {
    ordered_json volume = ordered_json::object();
    // A braced list of two numbers becomes a JSON array, the shape read_filesystem_id expects.
    // This key is written ahead of "device", although read_volume lists it second; reading does
    // not depend on key order.
    volume["filesystem_id"] = {families.disk->volume.filesystem_id[0], families.disk->volume.filesystem_id[1]};
    volume["device"] = families.disk->volume.device;
    volume["block_bytes"] = families.disk->volume.block_bytes;
    ordered_json disk = ordered_json::object();
    disk["volume"] = std::move(volume);
    disk["bytes"] = families.disk->bytes;
    out["disk"] = std::move(disk);
  }
  return out;
}

// Counterpart of read_reservation_record. The keys written without a condition are the ones that
// reader requires, and the conditional ones are its optional keys, so a record survives a round
// trip.
ordered_json record_json(const ReservationRecord& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["target_mebibytes"] = r.target_mebibytes;
  out["admission_budget_mebibytes"] = r.admission_budget_mebibytes;
  put_optional(out, "heap_target_mebibytes", r.heap_target_mebibytes);
  put_optional(out, "predicted_physical_claim_mebibytes", r.predicted_physical_claim_mebibytes);
  put_optional(out, "operating_physical_claim_mebibytes", r.operating_physical_claim_mebibytes);
  put_optional(out, "predicted_windows_commit_claim_mebibytes", r.predicted_windows_commit_claim_mebibytes);
  out["profile_digest"] = r.profile_digest;
  out["project_root"] = r.project_root;
  out["owner"] = binding_json(r.owner);
  if (r.preparation_owner) out["preparation_owner"] = binding_json(*r.preparation_owner);
  put_optional(out, "preparation_fallback_target_mebibytes", r.preparation_fallback_target_mebibytes);
  if (r.preparation_fallback_claim)
    out["preparation_fallback_claim"] = claim_snapshot_json(*r.preparation_fallback_claim);
  if (r.supervised_process_group) out["supervised_process_group"] = group_json(*r.supervised_process_group);
  if (r.managed_families) out["managed_families"] = families_json(*r.managed_families);
  out["phase"] = reservation_phase_name(r.phase);
  if (r.compiler) out["compiler"] = binding_json(*r.compiler);
  out["created_at_unix_ms"] = r.created_at_unix_ms;
  return out;
}

}  // namespace

// A value other than Bound is spelled "prepared", so the function has an answer for any input.
std::string_view reservation_phase_name(ReservationPhase phase) noexcept {
  return phase == ReservationPhase::Bound ? "bound" : "prepared";
}

bool ReservationRecord::is_legacy() const noexcept {
  // Tests for presence, not size: a record whose only claim figure is 0 is not legacy.
  return !heap_target_mebibytes && !predicted_physical_claim_mebibytes && !operating_physical_claim_mebibytes &&
         !predicted_windows_commit_claim_mebibytes;
}

std::uint64_t ReservationRecord::full_claim_mebibytes() const noexcept {
  // With a target of 4096 and a predicted claim of 5000 the result is 5000; without a prediction
  // it is 4096. A prediction below the target also wins, since no maximum is taken.
  return predicted_physical_claim_mebibytes.value_or(target_mebibytes);
}

Result<AdmissionState> read_admission_state(std::string_view text) {
  return json::read_document(text, read_state_value);
}

// Writes the state as it stands, without validating it. Records keep their order in the vector,
// and an empty vector gives an empty "records" list, which the reader requires to be there.
std::string encode_admission_state(const AdmissionState& state) {
  ordered_json records = ordered_json::array();
  for (const auto& record : state.records) records.push_back(record_json(record));
  ordered_json document = ordered_json::object();
  document["schema_version"] = state.schema_version;
  document["records"] = std::move(records);
  std::string text = json::dump(document, true);
  text.push_back('\n');
  return text;
}

}  // namespace velmora::build_memory_admission
