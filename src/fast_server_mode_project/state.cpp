/*
 * Loads, checks and stores the restoration state, which records for each managed project file its
 * original bytes and the digests of what the recipe wrote. load_state reads the file through a
 * confined target, checks its ownership and mode, parses it and validates its content before
 * handing out a ProjectState. It also returns the raw bytes, which callers pass back as the
 * expected content when they persist or remove the state. A load does not fail with an error: a
 * problem becomes a message beside an absent state, while a state that does not exist gives
 * neither.
 */
#include "fast_server_mode_project/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/atomic_replace.hpp"
#include "fast_server_mode_project/state_directory.hpp"
#include "json/fields.hpp"
#include "paths/display.hpp"
#include "platform/file_status.hpp"
#include "text/base64url.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

// clang-format off
constexpr auto kProvenanceFields = json::strict(json::record<FileProvenance>("struct FileProvenance",
    json::required("original_present", &FileProvenance::original_present),
    json::optional("original_sha256", &FileProvenance::original_sha256),
    json::optional("original_base64", &FileProvenance::original_base64),
    json::required("managed_sha256", &FileProvenance::managed_sha256),
    json::defaulted("recognized_managed_sha256", &FileProvenance::recognized_managed_sha256),
    json::optional("managed_semantic_sha256", &FileProvenance::managed_semantic_sha256),
    json::omit_empty("recognized_managed_semantic_sha256", &FileProvenance::recognized_managed_semantic_sha256)));

// The same field table drives both reading and writing, so a change here alters the stored format
// in both directions and affects states already on disk.
constexpr auto kStateFields = json::strict(json::record<ProjectState>("struct ProjectState",
    json::required("schema_version", &ProjectState::schema_version),
    json::required("recipe_revision", &ProjectState::recipe_revision),
    json::required("project_root", &ProjectState::project_root),
    json::defaulted("files", &ProjectState::files, json::map_of(kProvenanceFields))));
// clang-format on

constexpr std::array<std::string_view, 8> kCommonKeys = {
    "modules/configuration/build.gradle",
    "modules/configuration/config/config.xml",
    "modules/configuration/config/logging/log4j2.xml",
    "modules/configuration/config/startup/preload.txt",
    "modules/configuration/config/scheduler/scheduler-config.xml",
    "modules/configuration/config/plugin/registry/AsyncRateBookWarmupPlugin.gwp",
    "modules/configuration/gsrc/gw/rating/startup/AsyncRateBookWarmupStartablePlugin.gs",
    "modules/configuration/gsrc/gw/rating/startup/RatebookPrimer.gs",
};
// Bare file names, matched after kRegistryPrefix has been removed. They are accepted only under
// the current recipe revision, while kCommonKeys holds for the older one too.
constexpr std::array<std::string_view, 6> kSearchPlugins = {
    "AccountSearchPlugin.gwp",        "ContactSearchPlugin.gwp",         "BondObligationSearchPlugin.gwp",
    "PendingRenewalSearchPlugin.gwp", "OrgProducerCodeSearchPlugin.gwp", "IETLProductModelLoaderPlugin.gwp",
};
constexpr std::string_view kRegistryPrefix = "modules/configuration/config/plugin/registry/";

// Accepts upper and lower case digits. The cast is needed because isxdigit is undefined for
// negative char values.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// An empty list passes; more than eight digests, or one malformed digest, fails the whole list.
bool digests_ok(const std::vector<std::string>& digests) {
  return digests.size() <= 8 && std::all_of(digests.begin(), digests.end(), [](const auto& d) { return is_hex64(d); });
}

// Returns no bytes as well as no state, unlike an invalid state, whose bytes were read and are
// kept.
StateLoad unreadable(const VelmoraError& error) {
  return {std::nullopt, std::nullopt,
          fmt::format("Fast Server Mode restoration state could not be read; project bytes were preserved: {}",
                      error.text())};
}

Status validate_state(const ProjectContext& context, const ProjectState& state) {
  const bool revision_known = state.recipe_revision == kRecipeRevision || state.recipe_revision == kOlderRecipeRevision;
  // The project root is part of the check, so a state recorded for one project is refused when it
  // turns up for another.
  if (state.schema_version != kProjectStateSchema || !revision_known ||
      state.project_root != paths::display(context.project_root)) {
    return VelmoraError::message("state schema, recipe, or canonical project binding does not match");
  }
  for (const auto& [key, file] : state.files) {
    if (!state_key_is_allowed(state.recipe_revision, key) || !is_hex64(file.managed_sha256) ||
        !digests_ok(file.recognized_managed_sha256) ||
        (file.managed_semantic_sha256 && !is_hex64(*file.managed_semantic_sha256)) ||
        !digests_ok(file.recognized_managed_semantic_sha256)) {
      return VelmoraError::message(fmt::format("invalid restoration provenance for `{}`", key));
    }
    // The original must be recorded completely or not at all. A file that existed needs both
    // digest and bytes; one that the recipe created must have neither, so a leftover digest alone
    // is refused. Passing this check is also what makes the dereferences below valid.
    const bool complete = file.original_present
                              ? (file.original_sha256 && is_hex64(*file.original_sha256) && file.original_base64)
                              : (!file.original_sha256 && !file.original_base64);
    if (!complete) return VelmoraError::message(fmt::format("incomplete original provenance for `{}`", key));
    if (!file.original_present) continue;
    const auto original = text::base64_decode(*file.original_base64);
    if (!original) return VelmoraError::message(fmt::format("invalid original bytes for `{}`", key));
    // The limit applies to the decoded bytes, not to the longer base64 text. Matching the digest
    // here means that damaged original bytes are found at load time, before a restore could write
    // them into the project.
    if (original->size() > kProjectFileLimit || digest::sha256_hex(*original) != *file.original_sha256) {
      return VelmoraError::message(fmt::format("original bytes do not match their hash for `{}`", key));
    }
  }
  return ok();
}

}  // namespace

// Keys are compared as exact strings. The ContactSearchPlugin.gwp path under the registry prefix
// is allowed for the current revision and refused for the older one, whereas the
// AsyncRateBookWarmupPlugin.gwp path is a common key and passes for both. The revision itself is
// not judged here; validate_state does that first.
bool state_key_is_allowed(std::string_view revision, std::string_view key) {
  if (std::find(kCommonKeys.begin(), kCommonKeys.end(), key) != kCommonKeys.end()) return true;
  if (revision != kRecipeRevision || !key.starts_with(kRegistryPrefix)) return false;
  const std::string_view name = key.substr(kRegistryPrefix.size());
  return std::find(kSearchPlugins.begin(), kSearchPlugins.end(), name) != kSearchPlugins.end();
}

Status validate_private_state_entry(const EntryIdentity& identity, const fs::path& path) {
  // The mask keeps the permission bits together with setuid, setgid and sticky, and the comparison
  // is exact: 0600 passes, while 0640, 0400 and 01600 are refused. A link count above one means
  // that the same file can be reached under another name.
  if (identity.owner != ::geteuid() || identity.links != 1 || (identity.mode & 07777) != 0600) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode restoration state must be a current-user-owned regular file with one link and "
                    "mode 0600: `{}`",
                    paths::display(path)));
  }
  return ok();
}

StateLoad load_state(const ProjectContext& context) {
  const auto directory = platform::lstat_path(context.state_directory);
  if (!directory) {
    // A missing directory is the normal case of a project without a recorded state, so it yields
    // an empty result without a message. Other errors are reported.
    if (confined_fs::has_errno(directory.error(), ENOENT)) return {};
    return unreadable(directory.error());
  }
  // lstat does not follow links, so a symbolic link to a directory is refused here too.
  if (!S_ISDIR(directory->st_mode)) {
    return unreadable(VelmoraError::message(fmt::format(
        "Fast Server Mode state directory is not a regular directory: `{}`", paths::display(context.state_directory))));
  }
  // The lambda gives TRY a Result to return through, since load_state itself returns a plain
  // StateLoad. Each failure inside it ends up in the single unreadable() call below.
  const auto read = [&]() -> Result<std::optional<ReadEntry>> {
    const auto target = TRY(open_confined_target(context.state_directory, context.state_path));
    const auto shown = paths::display(context.state_path);
    if (!TRY(confined_target_is_current(context.state_directory, context.state_path, target))) {
      return VelmoraError::message(fmt::format(
          "the parent directory for Fast Server Mode restoration state `{}` changed before it was read", shown));
    }
    auto entry = TRY(read_confined_entry(target, target.name, kStateLimit, context.state_path));
    // Checked a second time because the parent could be swapped during the read; the bytes would
    // then come from a directory that is no longer at the state path.
    if (!TRY(confined_target_is_current(context.state_directory, context.state_path, target))) {
      return VelmoraError::message(fmt::format(
          "the parent directory for Fast Server Mode restoration state `{}` changed while it was read", shown));
    }
    if (entry) TRY(validate_private_state_entry(entry->identity, context.state_path));
    return entry;
  };
  auto entry = read();
  if (!entry) return unreadable(entry.error());
  if (!*entry) return {};
  std::string bytes = std::move((*entry)->bytes);
  auto state = kStateFields.read_document(bytes);
  Status valid = state ? validate_state(context, *state) : Status(std::unexpected(state.error()));
  if (!valid) {
    // The bytes are kept although the state is rejected, so a caller can still name the exact
    // content it saw.
    return {std::nullopt, std::move(bytes),
            fmt::format("Fast Server Mode restoration state is invalid; project bytes were preserved: {}",
                        valid.error().text())};
  }
  return {std::move(*state), std::move(bytes), std::nullopt};
}

Result<std::string> serialize_state(const ProjectState& state) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, and the catch turns that into an error
    // result.
    text = kStateFields.write(state).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  // This is the limit load_state reads with, so a larger state is refused before it is stored. The
  // trailing newline counts towards it.
  if (text.size() > kStateLimit)
    return VelmoraError::message("Fast Server Mode restoration state exceeds its size limit");
  return text;
}

Status persist_state_if_unchanged(const ProjectContext& context, const std::optional<std::string_view>& expected,
                                  std::string_view bytes) {
  // The directory has to exist before the replacement, which works on a path inside it. On the
  // first recording for a project it may not be there yet.
  TRY(create_private_state_directory(context.state_directory));
  return replace_path_atomically(context.state_directory, context.state_path, expected, bytes, true,
                                 "recording Fast Server Mode restoration provenance");
}

Status remove_state_if_unchanged(const ProjectContext& context, const std::optional<std::string_view>& expected) {
  // With no state expected and no directory present there is nothing to remove. symlink_status
  // does not follow links, so a dangling link still counts as present and goes on to the
  // replacement call.
  if (!expected && !fs::exists(fs::symlink_status(context.state_directory))) return ok();
  return replace_path_atomically(context.state_directory, context.state_path, expected, std::nullopt, true,
                                 "removing Fast Server Mode restoration provenance");
}

// Puts back the state that preceded a write: `expected` is what should be there now, `earlier`
// what was there before. An absent `earlier` takes the same route as a removal. The state
// directory is not created here, unlike in persist_state_if_unchanged.
Status restore_state_bytes(const ProjectContext& context, const std::optional<std::string_view>& expected,
                           const std::optional<std::string_view>& earlier) {
  return replace_path_atomically(context.state_directory, context.state_path, expected, earlier, true,
                                 "rolling back Fast Server Mode restoration provenance");
}

}  // namespace velmora::fast_server_mode_project
