/*
 * Checks the store's records and converts them to and from JSON. Constant field tables describe
 * each record once and serve the store file as well as the printed forms. Validation nests: a
 * snapshot checks its profile keys and launches, a launch checks its own key and process, and the
 * first broken rule is returned as the error. Parsing applies no such rules, so a snapshot that
 * was read needs a separate validate call before its contents are relied on.
 */
#include "server_memory_tuning/records.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/fields.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_tuning {

namespace {

// Indexed by the enum value and also used as the JSON spellings, so the order must match
// LaunchOutcome. Changing a spelling changes what stored files must contain.
constexpr std::array<std::string_view, 5> kOutcomeNames = {"succeeded", "out_of_memory", "cancelled",
                                                           "process_identity_lost", "telemetry_unavailable"};

// The quoted names are the keys in stored files: renaming a required one makes files written
// before the change lack it. This table comes first because the launch and profile tables nest it.
constexpr auto kKeyFields = json::record<ServerMemoryProfileKey>(
    "struct ServerMemoryProfileKey", json::required("project_root", &ServerMemoryProfileKey::project_root),
    json::required("application_name", &ServerMemoryProfileKey::application_name),
    json::required("environment", &ServerMemoryProfileKey::environment),
    json::required("runtime_regime", &ServerMemoryProfileKey::runtime_regime));

constexpr auto kProcessFields = json::record<ExactProcessIdentity>(
    "struct ExactProcessIdentity", json::required("pid", &ExactProcessIdentity::pid),
    json::required("process_instance_id", &ExactProcessIdentity::process_instance_id));

using Launch = CompletedServerMemoryLaunch;
// Each launch carries its full key even though its profile has the same one; the snapshot's
// validate compares the two. Only the sample times are optional, since a launch without samples
// has neither.
constexpr auto kLaunchFields = json::record<Launch>(
    "struct CompletedServerMemoryLaunch", json::required("key", &Launch::key, kKeyFields),
    json::required("launch_id", &Launch::launch_id), json::required("process", &Launch::process, kProcessFields),
    json::required("started_at_unix_ms", &Launch::started_at_unix_ms),
    json::required("finished_at_unix_ms", &Launch::finished_at_unix_ms),
    json::required("configured_xmx_bytes", &Launch::configured_xmx_bytes),
    json::required("configured_xms_bytes", &Launch::configured_xms_bytes),
    json::required("sample_count", &Launch::sample_count),
    json::optional("first_sample_at_unix_ms", &Launch::first_sample_at_unix_ms),
    json::optional("last_sample_at_unix_ms", &Launch::last_sample_at_unix_ms),
    json::required("peak_heap_used_bytes", &Launch::peak_heap_used_bytes),
    json::required("peak_heap_capacity_bytes", &Launch::peak_heap_capacity_bytes),
    json::required("peak_heap_utilization_per_mille", &Launch::peak_heap_utilization_per_mille),
    json::required("peak_post_full_gc_heap_used_bytes", &Launch::peak_post_full_gc_heap_used_bytes),
    json::required("young_gc_events_observed", &Launch::young_gc_events_observed),
    json::required("full_gc_events_observed", &Launch::full_gc_events_observed),
    json::required("gc_counter_discontinuities", &Launch::gc_counter_discontinuities),
    json::required("outcome", &Launch::outcome, json::spellings<LaunchOutcome>(kOutcomeNames)));

constexpr auto kProfileFields = json::record<LearnedServerMemoryProfile>(
    "struct LearnedServerMemoryProfile", json::required("key", &LearnedServerMemoryProfile::key, kKeyFields),
    json::required("launches", &LearnedServerMemoryProfile::launches, json::list_of(kLaunchFields)));

constexpr auto kSnapshotFields = json::record<ServerMemoryTuningSnapshot>(
    "struct ServerMemoryTuningSnapshot", json::required("schema_version", &ServerMemoryTuningSnapshot::schema_version),
    json::required("updated_at_unix_ms", &ServerMemoryTuningSnapshot::updated_at_unix_ms),
    json::required("profiles", &ServerMemoryTuningSnapshot::profiles, json::list_of(kProfileFields)));

constexpr auto kResetFields = json::record<ServerMemoryResetReport>(
    "struct ServerMemoryResetReport", json::required("removed_profiles", &ServerMemoryResetReport::removed_profiles),
    json::required("removed_launches", &ServerMemoryResetReport::removed_launches),
    json::required("remaining_profiles", &ServerMemoryResetReport::remaining_profiles));

// The text in `what` completes the sentence after "has", for example "invalid timestamps".
VelmoraError launch_error(std::string_view what, std::string_view launch_id) {
  return VelmoraError::message(fmt::format("stored server-memory launch `{}` has {}", launch_id, what));
}

}  // namespace

// Trimming serves only the emptiness test, so " a " passes with its spaces kept, while a text of
// blanks or one with an embedded NUL fails.
bool is_exact_text(std::string_view text) noexcept {
  return !text::trim(text).empty() && text.find('\0') == std::string_view::npos;
}

// Resolving the root first gives one key to a project reached through different spellings or
// symbolic links; otherwise its launches would be split over several profiles.
Result<ServerMemoryProfileKey> ServerMemoryProfileKey::from_existing_project(const std::filesystem::path& project_root,
                                                                             std::string_view application_name,
                                                                             std::string_view environment,
                                                                             std::string_view runtime_regime) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(project_root, error);
  // A root that does not exist ends here, because canonical needs every part of the path to be
  // present.
  if (error) {
    return VelmoraError::message(fmt::format("failed to canonicalize server-memory project root `{}`: {}",
                                             text::lossy_utf8(project_root.native()),
                                             IoError::from_errno(error.value()).text()));
  }
  const std::string& native = canonical.native();
  // The overload with an error code returns false when the query itself fails, so that case is
  // reported as not being a directory too.
  if (!std::filesystem::is_directory(canonical, error)) {
    return VelmoraError::message(
        fmt::format("server-memory project root `{}` is not a directory", text::lossy_utf8(native)));
  }
  // The root becomes a JSON string, and the JSON library refuses to dump invalid UTF-8. Failing
  // here names the path at fault instead of failing later when the store is written.
  if (!text::is_valid_utf8(native)) {
    return VelmoraError::message(
        fmt::format("server-memory project root `{}` is not valid UTF-8", text::lossy_utf8(native)));
  }
  // Aggregate initialization goes by position, so these values must follow the declaration order
  // of the members. Swapping two of the texts would still compile.
  ServerMemoryProfileKey key{native, std::string(application_name), std::string(environment),
                             std::string(runtime_regime)};
  TRY(key.validate());
  return key;
}

// Looks at the text only and does not touch the file system, so a stored key stays valid after its
// project directory is moved or deleted.
Status ServerMemoryProfileKey::validate() const {
  if (!is_exact_text(project_root)) {
    return VelmoraError::message("server-memory profile project root must be non-empty canonical text");
  }
  if (!project_root.starts_with('/')) {
    return VelmoraError::message(
        fmt::format("server-memory profile project root must be absolute: `{}`", project_root));
  }
  // Pairs each text with the label used in its error; they are checked in this order and the first
  // bad one is reported.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"Application", &application_name}, {"environment", &environment}, {"runtime regime", &runtime_regime}};
  for (const auto& [label, value] : texts) {
    if (!is_exact_text(*value)) {
      return VelmoraError::message(fmt::format("server-memory profile {} must be non-empty exact text", label));
    }
  }
  return ok();
}

Result<ExactProcessIdentity> ExactProcessIdentity::create(std::uint32_t pid, std::string process_instance_id) {
  // The identity is built first and then checked, so creation and stored records share the rules
  // of validate.
  ExactProcessIdentity identity{pid, std::move(process_instance_id)};
  TRY(identity.validate());
  return identity;
}

Status ExactProcessIdentity::validate() const {
  if (pid == 0) return VelmoraError::message("server-memory monitor PID must be positive");
  // Stricter than is_exact_text alone: white space at either end is refused as well, so "a1"
  // passes and "a1 " fails.
  if (!is_exact_text(process_instance_id) || text::trim(process_instance_id) != process_instance_id) {
    return VelmoraError::message("server-memory process instance id must be non-empty exact text");
  }
  return ok();
}

std::string_view outcome_name(LaunchOutcome outcome) noexcept {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

int outcome_precedence(LaunchOutcome outcome) noexcept {
  // There is no default case, which lets a compiler warn when a new outcome has no rank. The two
  // outcomes of rank 2 tie, and merging settles a tie by finish time.
  switch (outcome) {
    case LaunchOutcome::cancelled:
      return 0;
    case LaunchOutcome::succeeded:
      return 1;
    case LaunchOutcome::process_identity_lost:
    case LaunchOutcome::telemetry_unavailable:
      return 2;
    case LaunchOutcome::out_of_memory:
      return 3;
  }
  return 0;
}

// Accepts two shapes of launch: one with samples, where both sample times and a positive count are
// present, and one without, where the times are absent and the telemetry fields are all zero.
Status CompletedServerMemoryLaunch::validate() const {
  TRY(key.validate());
  TRY(process.validate());
  if (!is_exact_text(launch_id)) {
    return VelmoraError::message("server-memory profile launch id must be non-empty exact text");
  }
  // Equal sizes pass and an Xms of zero is allowed; 2 GiB of Xmx with 4 GiB of Xms fails.
  if (configured_xmx_bytes == 0 || configured_xmx_bytes < configured_xms_bytes) {
    return launch_error("invalid Xms/Xmx", launch_id);
  }
  const auto invalid_timestamps = [&] { return launch_error("invalid timestamps", launch_id); };
  const auto inconsistent = [&] { return launch_error("inconsistent sample timestamps", launch_id); };
  if (finished_at_unix_ms < started_at_unix_ms) return invalid_timestamps();
  // With samples, the required order is start <= first <= last <= finish, where equal times are
  // allowed. A launch from 100 to 900 with samples at 150 and 950 fails because the last one lies
  // after the finish.
  if (first_sample_at_unix_ms) {
    if (*first_sample_at_unix_ms < started_at_unix_ms) return invalid_timestamps();
    if (!last_sample_at_unix_ms) return inconsistent();
    if (*last_sample_at_unix_ms > finished_at_unix_ms || *first_sample_at_unix_ms > *last_sample_at_unix_ms) {
      return invalid_timestamps();
    }
    if (sample_count == 0) return inconsistent();
    // The peaks may come from different samples, yet used can never exceed capacity: the capacity
    // at the moment of peak use is itself at most the peak capacity. The utilization is in
    // thousandths, so 1000 is a full heap.
    if (peak_heap_capacity_bytes == 0 || peak_heap_used_bytes > peak_heap_capacity_bytes ||
        peak_heap_utilization_per_mille > 1000 || peak_post_full_gc_heap_used_bytes > peak_heap_used_bytes) {
      return launch_error("invalid heap telemetry", launch_id);
    }
    return ok();
  }
  // Reached only without a first sample time. A last time on its own is refused either way; this
  // line merely decides which error is reported.
  if (last_sample_at_unix_ms && *last_sample_at_unix_ms > finished_at_unix_ms) return invalid_timestamps();
  if (last_sample_at_unix_ms || sample_count != 0) return inconsistent();
  // Without samples nothing can have been observed, so any nonzero peak or counter contradicts the
  // record.
  if (peak_heap_used_bytes != 0 || peak_heap_capacity_bytes != 0 || peak_post_full_gc_heap_used_bytes != 0 ||
      young_gc_events_observed != 0 || full_gc_events_observed != 0 || gc_counter_discontinuities != 0 ||
      peak_heap_utilization_per_mille != 0) {
    return launch_error("telemetry without samples", launch_id);
  }
  return ok();
}

// Adds the rules that span records: unique profile keys, launch ids unique across the whole store,
// the retention limit, and an update time that covers all the finishes.
Status ServerMemoryTuningSnapshot::validate() const {
  if (schema_version != kSnapshotSchemaVersion) {
    return VelmoraError::message(fmt::format("unsupported server-memory tuning schema `{}`", schema_version));
  }
  // Compares the keys the pointers refer to, not the addresses; by address two equal keys in
  // different profiles would count as distinct. The pointers avoid copying the keys and stay good
  // because the snapshot is not changed here.
  std::set<const ServerMemoryProfileKey*, decltype([](auto* a, auto* b) { return *a < *b; })> keys;
  // Kept apart from own_ids so that a repeat inside one profile and a repeat across profiles get
  // different errors. The views point into the snapshot's own strings.
  std::set<std::string_view> earlier_launch_ids;
  std::optional<std::uint64_t> latest_finish;
  for (const LearnedServerMemoryProfile& profile : profiles) {
    TRY(profile.key.validate());
    // Exactly 12 launches pass and 13 fail, so a writer must trim before it validates.
    if (profile.launches.size() > kRetainedLaunchesPerProfile) {
      return VelmoraError::message(
          fmt::format("server-memory profile `{}` retains too many launches", profile.key.application_name));
    }
    std::set<std::string_view> own_ids;
    for (const CompletedServerMemoryLaunch& launch : profile.launches) {
      TRY(launch.validate());
      if (launch.key != profile.key) {
        return VelmoraError::message(
            fmt::format("server-memory launch `{}` is stored under the wrong profile", launch.launch_id));
      }
      if (!own_ids.insert(launch.launch_id).second) {
        return VelmoraError::message(fmt::format("duplicate server-memory launch id `{}`", launch.launch_id));
      }
    }
    if (!keys.insert(&profile.key).second) {
      return VelmoraError::message(fmt::format("duplicate server-memory profile for `{}` / `{}`",
                                               profile.key.project_root, profile.key.application_name));
    }
    for (const CompletedServerMemoryLaunch& launch : profile.launches) {
      if (earlier_launch_ids.contains(launch.launch_id)) {
        return VelmoraError::message(
            fmt::format("server-memory launch id `{}` occurs in multiple profiles", launch.launch_id));
      }
      latest_finish = std::max(latest_finish.value_or(0), launch.finished_at_unix_ms);
    }
    // Added only after the profile's launches were checked against the earlier ones; done sooner,
    // each launch would collide with itself.
    earlier_launch_ids.insert(own_ids.begin(), own_ids.end());
  }
  // Finishes at 500 and 900 need an update time of at least 900. A store without launches passes
  // with any update time.
  if (latest_finish && *latest_finish > updated_at_unix_ms) {
    return VelmoraError::message("server-memory profile store update timestamp predates retained telemetry");
  }
  return ok();
}

Result<std::string> snapshot_file_text(const ServerMemoryTuningSnapshot& snapshot) {
  try {
    // Dumping throws on a string that is not valid UTF-8, so the exception is turned into an error
    // result here.
    return kSnapshotFields.write(snapshot).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
}

Result<ServerMemoryTuningSnapshot> read_snapshot_text(std::string_view text) {
  return kSnapshotFields.read_document(text);
}

// These overloads stay in the records' namespace because the JSON library finds them by
// argument-dependent lookup.
void to_json(nlohmann::ordered_json& out, const ServerMemoryProfileKey& key) { out = kKeyFields.write(key); }
void to_json(nlohmann::ordered_json& out, const ServerMemoryTuningSnapshot& snapshot) {
  out = kSnapshotFields.write(snapshot);
}
void to_json(nlohmann::ordered_json& out, const ServerMemoryResetReport& report) { out = kResetFields.write(report); }

}  // namespace velmora::server_memory_tuning
