/*
 * Turns the restoration state into JSON and back, and checks it on both ways, so an inconsistent
 * record is neither written nor used for a restore. Reading yields the parsed state with the exact
 * bytes of the file; those bytes are later handed back as the expected content when the file is
 * replaced or removed. The remaining helpers build and compare the identities a state is bound to:
 * project root, application path and Studio build.
 */
#include "lightweight_ide_project/project_state.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "digest/sha256.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "lightweight_ide_project/properties_registry.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide_project {
namespace {

using State = ProjectOptimizationState;
using Proof = StoredRuntimeProof;

// Same order as the enumerators of `ProjectOptimizationPhase`; keep both in step.
constexpr std::array<std::string_view, 2> kProjectPhaseNames = {"prepared", "applied"};
constexpr std::size_t kInstanceIdLimit = 512;
constexpr std::size_t kAppPathLimit = 4'096;

constexpr auto kPropertyFields = json::strict(
    json::record<StoredPropertyOriginal>("struct StoredPropertyOriginal",
                                         json::required("file_existed", &StoredPropertyOriginal::file_existed),
                                         json::nullable("original_line", &StoredPropertyOriginal::original_line)),
    json::Positional::accepted);

constexpr auto kEntryFields = json::strict(
    json::record<StoredEntryOriginal>("struct StoredEntryOriginal",
                                      json::nullable("original_entry_xml", &StoredEntryOriginal::original_entry_xml)),
    json::Positional::accepted);

// The application path is the one proof field declared optional, while the build is nullable and
// the rest are required.
constexpr auto kProofFields = json::strict(
    json::record<Proof>("struct StoredRuntimeProof", json::required("bridge_version", &Proof::bridge_version),
                        json::required("jvm_option", &Proof::jvm_option),
                        json::nullable("verified_ide_build", &Proof::verified_ide_build),
                        json::optional("verified_ide_app_path", &Proof::verified_ide_app_path),
                        json::required("verified_pid", &Proof::verified_pid),
                        json::required("verified_process_instance_id", &Proof::verified_process_instance_id),
                        json::required("verified_at_unix_ms", &Proof::verified_at_unix_ms)),
    json::Positional::accepted);

// The table drives both writing and reading, so a new member of the state has to be listed here to
// survive a round trip.
constexpr auto kStateFields = json::strict(
    json::record<State>(
        "struct ProjectOptimizationState", json::required("schema_version", &State::schema_version),
        json::required("project_root_id", &State::project_root_id),
        json::required("profile_config_id", &State::profile_config_id),
        json::required("phase", &State::phase, json::spellings<ProjectOptimizationPhase>(kProjectPhaseNames)),
        json::required("idea_properties", &State::idea_properties, kPropertyFields),
        json::required("registry_file_existed", &State::registry_file_existed),
        json::required("registry_file_was_empty", &State::registry_file_was_empty),
        json::required("registry_application_was_self_closing", &State::registry_application_was_self_closing),
        json::required("registry_component_existed", &State::registry_component_existed),
        json::required("registry_component_was_self_closing", &State::registry_component_was_self_closing),
        json::required("registry_entries", &State::registry_entries, json::map_of(kEntryFields)),
        json::required("build_gradle_file_existed", &State::build_gradle_file_existed),
        json::nullable("runtime_proof", &State::runtime_proof, kProofFields),
        json::required("created_at_unix_ms", &State::created_at_unix_ms)),
    json::Positional::accepted);

// Rejects combinations of shape flags that no real Registry file could have produced, because a
// restore would rebuild the file from them.
bool registry_flags_consistent(const State& s) {
  if (!s.registry_file_existed &&
      (s.registry_file_was_empty || s.registry_application_was_self_closing || s.registry_component_existed)) {
    return false;
  }
  // An empty file holds neither an application element nor a component.
  if (s.registry_file_existed && s.registry_file_was_empty &&
      (s.registry_application_was_self_closing || s.registry_component_existed)) {
    return false;
  }
  // A self-closing component must exist, cannot sit inside a self-closing application, and has no
  // room for entries, so no original entry may be recorded with it.
  if (s.registry_component_was_self_closing) {
    if (!s.registry_component_existed || s.registry_application_was_self_closing) return false;
    for (const auto& [_, entry] : s.registry_entries) {
      if (entry.original_entry_xml) return false;
    }
  } else if (s.registry_component_existed && s.registry_application_was_self_closing) {
    return false;
  }
  return true;
}

// The keep-up-to-date key is mandatory, and beside it only the two index keys are accepted. Both
// index keys together are valid only in the prepared phase: with all three keys `others` is 2,
// which an applied state may not have.
bool registry_keys_consistent(const State& s) {
  if (!s.registry_entries.contains(std::string(kKeepUpToDateKey))) return false;
  std::size_t others = 0;
  for (const auto& [key, _] : s.registry_entries) {
    if (key == kKeepUpToDateKey) continue;
    if (key != kIndexGitKey && key != kIndexEnableKey) return false;
    ++others;
  }
  return others < 2 || s.phase == ProjectOptimizationPhase::prepared;
}

// The version and option must equal the defaults of `StoredRuntimeProof`, and a zero process id or
// time counts as never filled in. The build is not checked here because it may be absent.
bool proof_consistent(const Proof& proof) {
  if (proof.bridge_version != "1" || proof.jvm_option != "-XX:+UseStringDeduplication" || proof.verified_pid == 0 ||
      proof.verified_process_instance_id.empty() || proof.verified_process_instance_id.size() > kInstanceIdLimit ||
      proof.verified_at_unix_ms == 0) {
    return false;
  }
  return !proof.verified_ide_app_path || validated_verified_ide_app_path(*proof.verified_ide_app_path).has_value();
}

}  // namespace

std::filesystem::path project_state_path(const std::filesystem::path& project_root) {
  return project_root / ".idea/settings/.velmora-lightweight-ide-project.json";
}

VelmoraError invalid_state_error(const std::filesystem::path& project_root) {
  return VelmoraError::message(
      fmt::format("Lightweight IDE project optimization state `{}` is invalid; refusing an ambiguous restore",
                  paths::display(project_state_path(project_root))));
}

// The id depends on the path text, so a state file that travels with its project to another
// directory fails the comparison in `validate_state`.
std::string project_root_id(const std::filesystem::path& project_root) {
  return digest::sha256_hex(text::lossy_utf8(project_root.native()));
}

std::uint64_t unix_time_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would become a huge time, and 0 is the value of a field that
  // was never set.
  return millis <= 0 ? 1 : static_cast<std::uint64_t>(millis);
}

Result<std::string> validated_verified_ide_app_path(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(VelmoraError::message("Lightweight IDE selected application path is not valid UTF-8"));
  }
  auto malformed = [] {
    return std::unexpected(VelmoraError::message("Lightweight IDE selected application path is malformed"));
  };
  if (bytes.empty() || bytes.size() > kAppPathLimit || bytes.front() != '/') return malformed();
  for (char c : bytes) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
    // character; as unsigned it is 195.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return malformed();
  }
  // Walks the parts between slashes: `/a/../b` gives an empty part, `a`, then `..`, which is
  // refused. Empty parts are accepted, so `/a//b` and a trailing slash pass. The last part moves
  // `start` to one past the size, which ends the loop.
  for (std::size_t start = 0; start <= bytes.size();) {
    auto slash = bytes.find('/', start);
    if (slash == std::string_view::npos) slash = bytes.size();
    auto part = bytes.substr(start, slash - start);
    if (part == "." || part == "..") return malformed();
    start = slash + 1;
  }
  return std::string(bytes);
}

// Binds the state to this project root and this Studio profile before its contents are believed,
// then checks each stored original, since a restore puts these texts back into project files.
Status validate_state(const ProjectOptimizationContext& context, const State& state) {
  const auto invalid = [&] { return std::unexpected(invalid_state_error(context.project_root)); };
  if (state.schema_version != kProjectStateSchema || state.project_root_id != project_root_id(context.project_root) ||
      state.profile_config_id != context.profile_config_id || !registry_keys_consistent(state) ||
      (state.idea_properties.original_line && !state.idea_properties.file_existed) ||
      !registry_flags_consistent(state)) {
    return invalid();
  }
  if (const auto& line = state.idea_properties.original_line) {
    // Parsing the stored line again must give back the whole text, so a record with anything
    // beyond that one property line is refused.
    auto observed = TRY(inspect_properties(*line, "<stored property>"));
    if (!observed.line || observed.line->raw != *line) return invalid();
  }
  // Each stored entry is checked against the key it is filed under.
  for (const auto& [key, entry] : state.registry_entries) {
    if (entry.original_entry_xml && !validate_stored_registry_entry(key, *entry.original_entry_xml)) return invalid();
  }
  if (state.runtime_proof && !proof_consistent(*state.runtime_proof)) return invalid();
  return {};
}

Result<std::string> serialize_state(const ProjectOptimizationContext& context, const State& state) {
  // Validating first keeps a state that `read_state` would refuse from reaching the disk.
  TRY(validate_state(context, state));
  auto text = json::dump_exact(kStateFields.write(state), true);
  if (!text) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Lightweight IDE project optimization state could not be encoded: {}", text.error().text())));
  }
  *text += '\n';
  // The size includes the final line feed and is held to the same limit as the read, so a written
  // file can be loaded again.
  if (text->size() > kProjectStateLimit) return std::unexpected(invalid_state_error(context.project_root));
  return std::move(*text);
}

Result<std::optional<LoadedState>> read_state(const ProjectOptimizationContext& context) {
  const auto path = project_state_path(context.project_root);
  auto bytes = TRY(confined_fs::read_optional_with_policy(
      context.project_root, path, confined_fs::ConfinedReadPolicy{.max_bytes = kProjectStateLimit, .is_private = true},
      "reading Lightweight IDE project optimization state"));
  // A missing file is an ordinary result, meaning that the project layer is not enabled; callers
  // then look for orphaned markers.
  if (!bytes) return std::optional<LoadedState>();
  auto state = kStateFields.read_document(*bytes);
  if (!state) {
    const auto& error = state.error();
    // Prefers the text of the JSON error itself where the error carries one.
    const auto* json = error.as<VelmoraError::Json>();
    return std::unexpected(
        VelmoraError::message(fmt::format("Lightweight IDE project optimization state `{}` is malformed: {}",
                                          paths::display(path), json ? json->error.text() : error.text())));
  }
  TRY(validate_state(context, *state));
  return std::optional<LoadedState>(LoadedState{std::move(*state), std::move(*bytes)});
}

Result<std::string> persist_state(const ProjectOptimizationContext& context, const State& state,
                                  const std::optional<std::string>& expected) {
  auto bytes = TRY(serialize_state(context, state));
  // Keeps "must not exist" (no value) apart from "must be empty" (an empty view).
  std::optional<std::string_view> before;
  if (expected) before = *expected;
  TRY(confined_fs::compare_replace(context.project_root, project_state_path(context.project_root), before,
                                   std::string_view(bytes), kProjectStateLimit, true,
                                   "persisting Lightweight IDE project optimization state"));
  return bytes;
}

bool same_studio_build(std::string_view a, std::string_view b) {
  // `IC-231.1` and `231.1` name the same build, while any other prefix stays and makes the two
  // differ.
  auto bare = [](std::string_view build) { return build.starts_with("IC-") ? build.substr(3) : build; };
  return bare(a) == bare(b);
}

bool clear_stale_runtime_proof(const std::optional<std::string>& launch_build, State& state,
                               const std::optional<std::string>& ide_app_path) {
  if (!state.runtime_proof) return false;
  const auto& proof = *state.runtime_proof;
  // Without a launch build the build check is skipped; with one, a proof that recorded no build is
  // stale as well.
  if (launch_build) {
    if (!proof.verified_ide_build || !same_studio_build(*proof.verified_ide_build, *launch_build)) {
      state.runtime_proof.reset();
      return true;
    }
  }
  if (!ide_app_path) return false;
  // A proof without a recorded path compares unequal to any path and is dropped. `proof` refers
  // into the optional, so it must not be used after the reset.
  if (proof.verified_ide_app_path == *ide_app_path) return false;
  state.runtime_proof.reset();
  return true;
}

}  // namespace velmora::lightweight_ide_project
