/*
 * Converts status and identity records to and from JSON through two field tables, each used for
 * both writing and reading. The status table embeds the identity table, so the identity table has
 * to be defined first. The table writers do not test paths themselves: encode_status runs the
 * UTF-8 checks before it calls them. Identity equality goes through the component-wise path
 * comparison, not through the JSON form.
 */
#include "jps_records/status_records.hpp"

#include "jps_records/status_records_json.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

// Listed in the declaration order of HeadlessJpsRestartDisposition; keep both in step when a value
// is added.
constexpr std::array<std::string_view, 2> kDispositionNames = {"resumed", "rescan"};
// Listed in the declaration order of HeadlessJpsRestartReason, one spelling for each enumerator.
constexpr std::array<std::string_view, 6> kReasonNames = {"successful_resume",
                                                          "absent_or_legacy_checkpoint",
                                                          "history_or_protected_multiset_mismatch",
                                                          "explicit_journal_force_rescan",
                                                          "continuity_loss",
                                                          "generation_or_filesystem_identity_drift"};

using Identity = HeadlessJpsIdentity;
// Entries follow the struct's member order, which is the promised order of the JSON members. The
// three paths need kPathCodec because they travel as strings of their native bytes.
constexpr auto kIdentityFields = json::record<Identity>(
    "struct HeadlessJpsIdentity", json::required("product_build", &Identity::product_build),
    json::required("capability_id", &Identity::capability_id), json::required("jdk_version", &Identity::jdk_version),
    json::required("generation_fingerprint", &Identity::generation_fingerprint),
    json::nullable("request_kind", &Identity::request_kind),
    json::nullable("scope_parameter_fingerprint", &Identity::scope_parameter_fingerprint),
    json::nullable("request_fingerprint", &Identity::request_fingerprint),
    json::nullable("application_name", &Identity::application_name),
    json::required("ide_home", &Identity::ide_home, kPathCodec),
    json::required("java_executable", &Identity::java_executable, kPathCodec),
    json::required("compile_server_root", &Identity::compile_server_root, kPathCodec),
    json::nullable("controller_pid", &Identity::controller_pid), json::nullable("builder_pid", &Identity::builder_pid),
    json::nullable("session_id", &Identity::session_id));

using StatusRecord = HeadlessJpsStatus;
// A member without an entry here does not travel: presentation_seal has none, so a decoded status
// comes back without a seal.
constexpr auto kStatusFields = json::record<StatusRecord>(
    "struct HeadlessJpsStatus", json::required("schema_version", &StatusRecord::schema_version),
    json::required("project_root", &StatusRecord::project_root, kPathCodec),
    json::required("phase", &StatusRecord::phase, json::spellings<HeadlessJpsPhase>(kPhaseNames)),
    json::required("ready", &StatusRecord::ready), json::required("healthy", &StatusRecord::healthy),
    json::required("fallback", &StatusRecord::fallback),
    json::defaulted("idle_memory_yield_supported", &StatusRecord::idle_memory_yield_supported),
    json::defaulted("compile_excluded_ravuz_supported", &StatusRecord::compile_excluded_ravuz_supported),
    json::nullable("identity", &StatusRecord::identity, kIdentityFields),
    json::nullable("fs_state_path", &StatusRecord::fs_state_path, kPathCodec),
    json::required("fs_needs_rescan", &StatusRecord::fs_needs_rescan),
    json::nullable("fs_event_ordinal", &StatusRecord::fs_event_ordinal),
    json::nullable("next_fs_event_ordinal", &StatusRecord::next_fs_event_ordinal),
    json::required("request_delivered", &StatusRecord::request_delivered),
    json::optional("restart_disposition", &StatusRecord::restart_disposition,
                   json::spellings<HeadlessJpsRestartDisposition>(kDispositionNames)),
    json::optional("restart_reason", &StatusRecord::restart_reason,
                   json::spellings<HeadlessJpsRestartReason>(kReasonNames)),
    json::required("warnings", &StatusRecord::warnings));

// Splits a path into the parts that count for equality. "/a//b/./c/" gives "/", "a", "b" and "c",
// the same as "/a/b/c".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : path) {
    const std::string& name = part.native();
    // A trailing separator shows up as an empty last part and is dropped. A leading "." is kept,
    // so "./a" and "a" stay different.
    if (name.empty() || (name == "." && !first)) continue;
    out.push_back(name);
    first = false;
  }
  return out;
}

}  // namespace

// The phase's numeric value is the index, so the names must keep the enum's order and the argument
// must be a declared enumerator.
std::string_view diagnostic_name(HeadlessJpsPhase phase) noexcept {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Unavailable", "Cold", "Preloading", "Ready", "Building", "ReplacementPreloading", "Stopping", "Failed"};
  return kNames[static_cast<std::size_t>(phase)];
}

// Purely lexical: the disk is not consulted, so a symbolic link differs from its target, and ".."
// is not folded, so "a/../b" differs from "b".
bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares member by member, so a member added to the struct is ignored until it is added here.
// Two absent optionals are equal; an absent one differs from a present one, so an identity without
// pids does not match the same generation with them.
bool HeadlessJpsIdentity::operator==(const HeadlessJpsIdentity& other) const {
  return product_build == other.product_build && capability_id == other.capability_id &&
         jdk_version == other.jdk_version && generation_fingerprint == other.generation_fingerprint &&
         request_kind == other.request_kind && scope_parameter_fingerprint == other.scope_parameter_fingerprint &&
         request_fingerprint == other.request_fingerprint && application_name == other.application_name &&
         same_path_components(ide_home, other.ide_home) &&
         same_path_components(java_executable, other.java_executable) &&
         same_path_components(compile_server_root, other.compile_server_root) &&
         controller_pid == other.controller_pid && builder_pid == other.builder_pid && session_id == other.session_id;
}

// Everything not set here keeps its default: phase Unavailable, neither ready nor healthy, no
// identity, and fs_needs_rescan true.
HeadlessJpsStatus HeadlessJpsStatus::unavailable(fs::path project_root, std::string warning) {
  HeadlessJpsStatus status;
  status.project_root = std::move(project_root);
  status.warnings.push_back(std::move(warning));
  return status;
}

// Writes the path bytes unchecked; code that embeds an identity should call
// identity_paths_are_utf8 first.
json::OrderedJson identity_to_json(const HeadlessJpsIdentity& identity) { return kIdentityFields.write(identity); }
json::OrderedJson status_to_json(const HeadlessJpsStatus& status) { return kStatusFields.write(status); }
Result<HeadlessJpsIdentity> decode_identity(const json::Value& value) { return kIdentityFields.read(value); }

bool identity_paths_are_utf8(const HeadlessJpsIdentity& identity) {
  return is_utf8_path(identity.ide_home) && is_utf8_path(identity.java_executable) &&
         is_utf8_path(identity.compile_server_root);
}

// An absent fs_state_path or identity passes, since it has no path bytes to write.
bool status_paths_are_utf8(const HeadlessJpsStatus& status) {
  return is_utf8_path(status.project_root) && (!status.fs_state_path || is_utf8_path(*status.fs_state_path)) &&
         (!status.identity || identity_paths_are_utf8(*status.identity));
}

// The check comes before the conversion because the path codec copies native bytes straight into
// JSON strings; a bad path returns an error and no text is produced.
Result<std::string> encode_status(const HeadlessJpsStatus& status) {
  if (!status_paths_are_utf8(status)) return VelmoraError::message(std::string(kInvalidUtf8Path));
  return json::dump_exact(status_to_json(status), false);
}

Result<HeadlessJpsStatus> decode_status(const json::Value& value) { return kStatusFields.read(value); }

// Parses the text and hands the value to decode_status, so text and already parsed values go
// through the same field rules.
Result<HeadlessJpsStatus> decode_status_text(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return decode_status(v); });
}

}  // namespace velmora::headless_jps
