/*
 * Turns build requests, build outcomes and write states into JSON and back. One field table
 * describes the request and one describes each outcome kind; the same table serves writing and
 * reading, so the two directions stay in step. An outcome travels as a single object, with an
 * "outcome" tag naming the kind and that kind's fields beside it. Enum names come from tables read
 * by position, so reordering an enum or a table alone changes what the JSON means.
 */
#include "jps_records/build_records.hpp"

#include "jps_records/build_records_json.hpp"
#include "jps_records/status_records_json.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

// Indexed by the enum value in scope_name, so the order must follow HeadlessJpsBuildScope:
// Application is 2 and gives "application".
constexpr std::array<std::string_view, 4> kScopeNames = {"project", "project_rebuild", "application",
                                                         "application_including_osgi"};
// Paired by position with kOutcomeKinds, not with the enum's values: "unavailable" is at 1 here
// while Kind::Unavailable is 3.
constexpr std::array<std::string_view, 4> kOutcomeNames = {"completed", "unavailable", "cancelled", "failed"};
using Request = HeadlessJpsBuildRequest;
constexpr auto kRequestFields = json::record<Request>(
    "struct HeadlessJpsBuildRequest", json::required("project_root", &Request::project_root, kPathCodec),
    json::required("application_name", &Request::application_name),
    json::nullable("ide_app_path", &Request::ide_app_path, kPathCodec),
    json::nullable("cancel_file", &Request::cancel_file, kPathCodec), json::required("dry_run", &Request::dry_run),
    json::defaulted("block_build_on_low_memory", &Request::block_build_on_low_memory),
    json::defaulted("scope", &Request::scope, json::spellings<HeadlessJpsBuildScope>(kScopeNames)),
    json::defaulted("ignore_gosu_fail_on_error", &Request::ignore_gosu_fail_on_error));

using Outcome = HeadlessJpsBuildOutcome;
// Each outcome table lists only the fields its kind carries. A reason set on a Completed outcome
// is not written, so it does not survive a round trip.
constexpr auto kCompleted = json::record<Outcome>("struct variant HeadlessJpsBuildOutcome::Completed",
                                                  json::required("stdout", &Outcome::stdout_text),
                                                  json::required("duration_ms", &Outcome::duration_ms),
                                                  json::required("fs_event_ordinal", &Outcome::fs_event_ordinal),
                                                  json::required("request_delivered", &Outcome::request_delivered),
                                                  json::defaulted("clean_success", &Outcome::clean_success));
constexpr auto kUnavailable = json::record<Outcome>("struct variant HeadlessJpsBuildOutcome::Unavailable",
                                                    json::required("reason", &Outcome::reason),
                                                    json::required("request_delivered", &Outcome::request_delivered));
constexpr auto kCancelled = json::record<Outcome>("struct variant HeadlessJpsBuildOutcome::Cancelled",
                                                  json::required("stdout", &Outcome::stdout_text),
                                                  json::required("request_delivered", &Outcome::request_delivered));
constexpr auto kFailed = json::record<Outcome>(
    "struct variant HeadlessJpsBuildOutcome::Failed", json::required("reason", &Outcome::reason),
    json::required("stdout", &Outcome::stdout_text), json::required("request_delivered", &Outcome::request_delivered),
    json::optional("memory_failure_kind", &Outcome::memory_failure_kind,
                   json::spellings<build_memory_tuning::BuildMemoryFailureKind>(
                       build_memory_tuning::kBuildMemoryFailureKindJsonNames)));

// Declaration order on the wire; the in-memory kinds keep their own order.
constexpr std::array<HeadlessJpsBuildOutcome::Kind, 4> kOutcomeKinds = {
    HeadlessJpsBuildOutcome::Kind::Completed, HeadlessJpsBuildOutcome::Kind::Unavailable,
    HeadlessJpsBuildOutcome::Kind::Cancelled, HeadlessJpsBuildOutcome::Kind::Failed};

// Searches because the enum order differs from the wire order: Failed is 1 in the enum but sits at
// index 3 here, which gives "failed". A value outside the four kinds is named "unavailable".
std::string_view outcome_name(HeadlessJpsBuildOutcome::Kind kind) {
  for (std::size_t i = 0; i < kOutcomeKinds.size(); ++i) {
    if (kOutcomeKinds[i] == kind) return kOutcomeNames[i];
  }
  return kOutcomeNames[1];
}

}  // namespace

std::string_view scope_name(HeadlessJpsBuildScope scope) noexcept {
  return kScopeNames[static_cast<std::size_t>(scope)];
}

std::string_view write_state_name(JpsRequestWriteState state) noexcept {
  return kRequestWriteStateNames[static_cast<std::size_t>(state)];
}

std::optional<json::OrderedJson> build_request_to_json(const HeadlessJpsBuildRequest& request) {
  // The paths are checked before anything is written, and an absent optional path passes, so one
  // bad path yields no value rather than a partial object.
  if (!is_utf8_path(request.project_root) || (request.ide_app_path && !is_utf8_path(*request.ide_app_path)) ||
      (request.cancel_file && !is_utf8_path(*request.cancel_file))) {
    return std::nullopt;
  }
  return kRequestFields.write(request);
}

json::OrderedJson build_outcome_to_json(const HeadlessJpsBuildOutcome& outcome) {
  json::OrderedJson out = json::OrderedJson::object();
  out["outcome"] = outcome_name(outcome.kind);
  json::OrderedJson fields;
  switch (outcome.kind) {
    case Outcome::Kind::Completed:
      fields = kCompleted.write(outcome);
      break;
    case Outcome::Kind::Unavailable:
      fields = kUnavailable.write(outcome);
      break;
    case Outcome::Kind::Cancelled:
      fields = kCancelled.write(outcome);
      break;
    case Outcome::Kind::Failed:
      fields = kFailed.write(outcome);
      break;
  }
  // Puts the kind's fields beside the tag instead of nesting them, because decode_build_outcome
  // reads tag and fields from the same object.
  for (auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

json::OrderedJson write_state_to_json(JpsRequestWriteState state) { return std::string(write_state_name(state)); }

Result<HeadlessJpsBuildRequest> decode_build_request(const json::Value& value) { return kRequestFields.read(value); }

Result<HeadlessJpsBuildOutcome> decode_build_outcome(const json::Value& value) {
  if (!value.is_object()) return json::invalid_type(value, "internally tagged enum HeadlessJpsBuildOutcome");
  const json::Value* tag = value.find("outcome");
  if (tag == nullptr) return json::missing_field(value, "outcome");
  // The index is a position in kOutcomeNames and has to go through kOutcomeKinds. "failed" reads
  // as 3; cast straight to Kind, 3 would be Unavailable.
  const std::size_t index = TRY(json::read_variant(*tag, kOutcomeNames));
  const auto kind = kOutcomeKinds[index];
  Outcome outcome;
  switch (kind) {
    case Outcome::Kind::Completed:
      outcome = TRY(kCompleted.read(value));
      break;
    case Outcome::Kind::Unavailable:
      outcome = TRY(kUnavailable.read(value));
      break;
    case Outcome::Kind::Cancelled:
      outcome = TRY(kCancelled.read(value));
      break;
    case Outcome::Kind::Failed:
      outcome = TRY(kFailed.read(value));
      break;
  }
  // No table carries the kind, so it is set after the read; without this the decoded outcome would
  // not reflect its tag.
  outcome.kind = kind;
  return outcome;
}

Result<JpsRequestWriteState> decode_write_state(const json::Value& value) {
  // These names follow the enum order, so the index casts directly: "confirmed_delivered" is at 2,
  // which is ConfirmedDelivered.
  return static_cast<JpsRequestWriteState>(TRY(json::read_variant(value, kRequestWriteStateNames)));
}

Result<std::string> encode_build_request_text(const HeadlessJpsBuildRequest& request) {
  const auto value = build_request_to_json(request);
  // A missing value has one cause, a path that is not UTF-8, so the error can name it outright.
  if (!value) return VelmoraError::message(std::string(kInvalidUtf8Path));
  return json::dump_exact(*value, false);
}

std::string encode_build_outcome_text(const HeadlessJpsBuildOutcome& outcome) {
  return json::dump(build_outcome_to_json(outcome), false);
}

}  // namespace velmora::headless_jps
