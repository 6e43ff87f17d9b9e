/*
 * Writes login proofs and tests whether one still holds. A test opens the directory, reads the one
 * file named by project, Application and port, and compares its content with the binding and an
 * epoch. Recording does the same comparison under the application lock, after checking the epoch,
 * and writes only when no matching stamp is there. Both go through stamp_matches, so a stamp that
 * counts as already recorded is one that the tests accept for the same epoch.
 */
#include "process_scan/readiness_stamp.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "json/write.hpp"
#include "process_scan/readiness_directory.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_lock.hpp"
#include "process_scan/readiness_record_fields.hpp"
#include "process_scan/readiness_state.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// A stamp is well under a kilobyte; this only keeps a foreign file from being read whole.
constexpr std::uint64_t kStampMaxBytes = 64 * 1024;
constexpr std::string_view kStampLabel = "server readiness stamp";

// clang-format off
constexpr auto kStampFields = json::record<ServerReadinessStamp>("struct ServerReadinessStamp",
    server_instance_fields<ServerReadinessStamp>(),
    json::required("invalidation_epoch", &ServerReadinessStamp::invalidation_epoch),
    json::required("verified_at_unix_ms", &ServerReadinessStamp::verified_at_unix_ms));
// clang-format on

std::string stamp_file_name(std::string_view project_key, const ConfiguredServerReadinessBinding& binding) {
  // The key trims the name and leaves out the process. "App" and "App " therefore share one file,
  // as do successive servers on one port, and a new recording replaces the previous stamp;
  // stamp_matches tells them apart.
  return server_readiness_stamp_key(project_key, binding.application_name, binding.port) + ".json";
}

// Compares the stored fields byte for byte with what is expected now, leaving out
// `verified_at_unix_ms`. `server_url` is not part of a stamp, so it plays no role here.
bool stamp_matches(std::string_view bytes, std::string_view project_key,
                   const ConfiguredServerReadinessBinding& binding, std::string_view epoch) {
  // Bytes that are not a stamp (a partial or hand-edited file) prove nothing.
  if (!text::is_valid_utf8(bytes)) return false;
  const auto stamp = parse_server_readiness_stamp(bytes);
  // A parse failure counts as no match rather than as an error, so recording can go on to replace
  // the broken stamp.
  if (!stamp) return false;
  // The schema is compared as well, because a stamp of another schema version with the same keys
  // would still parse. The epoch is what retires a stamp whose file survived an invalidation: one
  // written under epoch A fails here once B is current.
  return stamp->schema_version == kServerReadinessStampSchema && stamp->project_root_key == project_key &&
         stamp->application_name == binding.application_name && stamp->port == binding.port &&
         stamp->pid == binding.pid && stamp->process_instance_id == binding.process_instance_id &&
         stamp->environment_property == binding.environment_property &&
         stamp->environment_value == binding.environment_value && stamp->invalidation_epoch == epoch;
}

Result<bool> binding_is_recorded_in(const ServerReadinessStateDir& dir, std::string_view project_key,
                                    const ConfiguredServerReadinessBinding& binding, std::string_view epoch) {
  const auto file = TRY(read_readiness_file(dir, stamp_file_name(project_key, binding), kStampMaxBytes, kStampLabel));
  // `file` is empty when there is no stamp, and must be tested before its bytes are used.
  return file && stamp_matches(file->bytes, project_key, binding, epoch);
}

}  // namespace

Result<std::string> render_server_readiness_stamp(const ServerReadinessStamp& stamp) {
  return json::dump_exact(kStampFields.write(stamp), true);
}

Result<ServerReadinessStamp> parse_server_readiness_stamp(std::string_view text) {
  return kStampFields.read_document(text);
}

Result<bool> server_login_readiness_binding_is_recorded(const std::optional<std::filesystem::path>& state_dir,
                                                        const std::filesystem::path& project_root,
                                                        const ConfiguredServerReadinessBinding& binding,
                                                        std::string_view epoch) {
  // With `false` the directory is not created: asking leaves no trace, and a directory that does
  // not exist holds no proof.
  const auto dir = TRY(open_server_readiness_state_dir(state_dir, false));
  if (!dir) return false;
  return binding_is_recorded_in(*dir, readiness_project_key(project_root), binding, epoch);
}

Result<bool> configured_server_login_readiness_is_recorded(const std::optional<std::filesystem::path>& state_dir,
                                                           const std::filesystem::path& project_root,
                                                           const ConfiguredServerReadinessBinding& binding) {
  const auto dir = TRY(open_server_readiness_state_dir(state_dir, false));
  if (!dir) return false;
  const std::string project_key = readiness_project_key(project_root);
  // The epoch is found by the application key, without the port, so one new epoch retires the
  // stamps of all ports of the Application.
  const std::string epoch = TRY(
      read_server_readiness_epoch_in(*dir, server_readiness_application_key(project_key, binding.application_name)));
  return binding_is_recorded_in(*dir, project_key, binding, epoch);
}

// The order of steps carries the guarantee: lock, compare the epoch, look at the existing stamp,
// then write. An early return or a failed step releases the lock through its destructor.
Result<ServerReadinessRecordOutcome> record_server_login_readiness_if_epoch_unchanged_with_state_dir(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    const ConfiguredServerReadinessBinding& binding, std::string_view epoch) {
  const auto dir = TRY(open_server_readiness_state_dir(state_dir, true));
  const std::string project_key = readiness_project_key(project_root);
  const std::string application_key = server_readiness_application_key(project_key, binding.application_name);
  // Must stay a named variable: it is not used again, but it holds the lock until the function
  // returns, and a temporary would release it at once.
  const auto lock = TRY(lock_server_readiness_application_in(*dir, application_key));

  // Invalidation replaces the epoch under this same lock, so the epoch cannot change between this
  // comparison and the write. If the probe began under A and an invalidation has since set B, the
  // result is EpochChanged.
  if (TRY(read_server_readiness_epoch_in(*dir, application_key)) != epoch) {
    return ServerReadinessRecordOutcome::EpochChanged;
  }
  const std::string name = stamp_file_name(project_key, binding);
  const auto current = TRY(read_readiness_file(*dir, name, kStampMaxBytes, kStampLabel));
  // The existing stamp is left as it is, including its earlier time of verification.
  if (current && stamp_matches(current->bytes, project_key, binding, epoch)) {
    return ServerReadinessRecordOutcome::AlreadyRecorded;
  }
  // Reached only when the epoch is current and no stamp matches, so an incomplete binding with an
  // outdated epoch gets EpochChanged and not this error.
  if (binding.application_name.empty() || binding.process_instance_id.empty() || binding.environment_property.empty() ||
      binding.environment_value.empty() || epoch.empty()) {
    return VelmoraError::message(
        "cannot record server readiness without exact Application, process instance, and structured Zedorizid "
        "environment");
  }
  // The name goes in untrimmed because stamp_matches compares it exactly. The time is read after
  // the wait for the lock, so it is the moment of recording, which may be later than the login
  // itself.
  const ServerReadinessStamp stamp{
      .schema_version = std::string(kServerReadinessStampSchema),
      .project_root_key = project_key,
      .application_name = binding.application_name,
      .port = binding.port,
      .pid = binding.pid,
      .process_instance_id = binding.process_instance_id,
      .environment_property = binding.environment_property,
      .environment_value = binding.environment_value,
      .invalidation_epoch = std::string(epoch),
      .verified_at_unix_ms = readiness_unix_millis_now(),
  };
  // Rendered before any file is touched: text that is not valid UTF-8 fails here and leaves the
  // previous stamp in place.
  const std::string bytes = TRY(render_server_readiness_stamp(stamp));
  TRY(replace_readiness_file(*dir, name, current, bytes, kStampMaxBytes, kStampLabel));
  return ServerReadinessRecordOutcome::Recorded;
}

}  // namespace velmora::process_scan
