/*
 * Decides whether a file still matches what was recorded for it, using plain digests of its bytes
 * and semantic digests of its meaning. semantic_file_sha256 picks one of three encodings by path,
 * for the Gradle block, the config.xml values or a whole XML element tree. The snapshot predicates
 * try the plain digest or the managed values and fall back on a looser or stricter test when those
 * cannot decide. older_recipe_extension_warning applies them to each recorded file until one
 * fails. The functions keep no state, and only the last one reads the project.
 */
#include "fast_server_mode_project/provenance.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace {

constexpr std::string_view kRegistryDirectory = "modules/configuration/config/plugin/registry/";
constexpr std::array<std::string_view, 7> kSemanticRegistryFiles = {
    "AccountSearchPlugin.gwp",         "ContactSearchPlugin.gwp",        "AsyncRateBookWarmupPlugin.gwp",
    "BondObligationSearchPlugin.gwp",  "PendingRenewalSearchPlugin.gwp", "OrgProducerCodeSearchPlugin.gwp",
    "IETLProductModelLoaderPlugin.gwp"};

// What follows the registry directory must equal a listed name in full, so a file of the same name
// in a subdirectory does not count.
bool semantic_xml_path(std::string_view path) {
  if (path == "modules/configuration/config/logging/log4j2.xml" ||
      path == "modules/configuration/config/scheduler/scheduler-config.xml") {
    return true;
  }
  if (!path.starts_with(kRegistryDirectory)) return false;
  const auto name = path.substr(kRegistryDirectory.size());
  return std::find(kSemanticRegistryFiles.begin(), kSemanticRegistryFiles.end(), name) != kSemanticRegistryFiles.end();
}

// Hashes a fresh rendering of the block and not the file's own text, which is why surrounding
// content has no influence. Unreadable input is an error, whereas a readable file without an exact
// block gives none.
Result<std::optional<std::string>> gradle_digest(std::string_view path, std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message(fmt::format("`{}` is not valid UTF-8 for semantic drift inspection", path));
  }
  auto lexed = lex_gradle_for_fast_server_mode(bytes);
  if (auto* error = std::get_if<std::string>(&lexed)) {
    return VelmoraError::message(
        fmt::format("`{}` could not be structurally inspected for semantic drift: {}", path, *error));
  }
  const auto block = exact_managed_build_gradle_block_info(bytes, std::get<GradleInspection>(lexed));
  if (!block) return std::nullopt;
  // The legacy block takes no directories, so each file that carries it gets the same digest.
  if (!block->is_v4) return std::optional(digest::sha256_hex(legacy_build_gradle_block()));
  const auto rendered = TRY(render_managed_build_gradle_block(block->directories));
  return std::optional(digest::sha256_hex(rendered));
}

// Hashes the tag and then, for each managed parameter, its name and a marker byte, followed by the
// value if there is one. The order comes from kManagedConfigParameters, so moving parameters
// around in the document changes nothing.
Result<std::optional<std::string>> config_digest(std::string_view bytes) {
  const auto values = TRY(config_xml_managed_values(bytes));
  std::string input(kConfigCommonDigestTag);
  for (const auto& parameter : kManagedConfigParameters) {
    append_semantic_part(input, parameter.name);
    const auto found = values.find(std::string(parameter.name));
    if (found != values.end() && found->second) {
      // The marker keeps an empty value apart from a missing one: the first is written as 01 and
      // an empty part, the second as 00 alone. Changing this layout would make digests that are
      // already recorded stop matching.
      input.push_back('\x01');
      append_semantic_part(input, *found->second);
    } else {
      input.push_back('\x00');
    }
  }
  return std::optional(digest::sha256_hex(input));
}

Result<std::optional<std::string>> xml_digest(std::string_view path, std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message(fmt::format("`{}` is not valid UTF-8 for semantic drift inspection", path));
  }
  auto document = xml_metadata::parse(bytes);
  if (!document) {
    return VelmoraError::message(
        fmt::format("`{}` is malformed XML for semantic drift inspection: {}", path, document.error().text()));
  }
  // Only the root element is encoded, so content outside it, such as the XML declaration, does not
  // affect the digest.
  std::string encoding;
  append_semantic_xml_element(document->root_element(), encoding);
  return std::optional(digest::sha256_hex(encoding));
}

// The managed values of the pre-enable bytes and of the snapshot, when both can be read.
std::optional<std::pair<ManagedValues, ManagedValues>> config_values(const std::optional<std::string>& snapshot,
                                                                     const FileProvenance& provenance) {
  if (!snapshot) return std::nullopt;
  auto original = original_bytes(provenance);
  // A failed decode and an absent original both end as none, which sends the callers on to their
  // digest comparisons.
  if (!original || !*original) return std::nullopt;
  auto before = config_xml_managed_values(**original);
  auto now = config_xml_managed_values(*snapshot);
  if (!before || !now) return std::nullopt;
  return std::pair{std::move(*before), std::move(*now)};
}

}  // namespace

// Missing or undecodable bytes are an error and not none, because restoration_mutation reads none
// as a file that did not exist and would plan its removal.
Result<std::optional<std::string>> original_bytes(const FileProvenance& provenance) {
  if (!provenance.original_present) return std::nullopt;
  if (!provenance.original_base64) return VelmoraError::message("Fast Server Mode original bytes are missing");
  auto decoded = text::base64_decode(*provenance.original_base64);
  if (!decoded) return VelmoraError::message("Fast Server Mode original bytes are invalid");
  return std::optional(std::move(*decoded));
}

Result<std::optional<std::string>> semantic_file_sha256(std::string_view path, std::string_view bytes) {
  if (path == kBuildGradlePath) return gradle_digest(path, bytes);
  if (path == kConfigXmlPath) return config_digest(bytes);
  if (semantic_xml_path(path)) return xml_digest(path, bytes);
  return std::nullopt;
}

// A digest counts if it is the main managed one or one of the further recognized ones; the two are
// treated alike.
bool provenance_recognizes(const FileProvenance& provenance, std::string_view digest) {
  return provenance.managed_sha256 == digest ||
         std::find(provenance.recognized_managed_sha256.begin(), provenance.recognized_managed_sha256.end(), digest) !=
             provenance.recognized_managed_sha256.end();
}

bool provenance_recognizes_exact_snapshot(const std::optional<std::string>& snapshot,
                                          const FileProvenance& provenance) {
  return snapshot && provenance_recognizes(provenance, digest::sha256_hex(*snapshot));
}

// Goes from the strictest test to the loosest: same bytes, then for config.xml the values the
// recipe would derive from the original, then the semantic digest. An absent file is not
// recognized, even if the original was absent too.
bool provenance_recognizes_snapshot(std::string_view path, const std::optional<std::string>& snapshot,
                                    const FileProvenance& provenance) {
  if (!snapshot) return false;
  if (provenance_recognizes_exact_snapshot(snapshot, provenance)) return true;
  if (path == kConfigXmlPath) {
    if (auto values = config_values(snapshot, provenance)) {
      // A mismatch here is not final; the semantic digest below can still match a recorded managed
      // state.
      if (values->second == managed_config_xml_values(values->first)) return true;
    }
  }
  auto semantic = semantic_file_sha256(path, *snapshot);
  // A file that cannot be inspected counts as not recognized, and the reason is dropped.
  if (!semantic || !*semantic) return false;
  const auto& digest = **semantic;
  return provenance.managed_semantic_sha256 == digest ||
         std::find(provenance.recognized_managed_semantic_sha256.begin(),
                   provenance.recognized_managed_semantic_sha256.end(),
                   digest) != provenance.recognized_managed_semantic_sha256.end();
}

// For config.xml the managed values alone decide when both sides can be read, so a file with other
// edits still counts as original. In the remaining cases the whole content must have the recorded
// digest.
bool snapshot_matches_original(std::string_view path, const std::optional<std::string>& snapshot,
                               const FileProvenance& provenance) {
  if (path == kConfigXmlPath) {
    if (auto values = config_values(snapshot, provenance)) return values->first == values->second;
  }
  // A missing file matches exactly when the record says there was none before.
  if (!snapshot) return !provenance.original_present;
  // A record without an original digest cannot match a file that exists.
  return provenance.original_present && provenance.original_sha256 &&
         *provenance.original_sha256 == digest::sha256_hex(*snapshot);
}

std::optional<std::string> older_recipe_extension_warning(const std::filesystem::path& project_root,
                                                          const std::optional<ProjectState>& state) {
  // Without a state there is nothing to extend, and a state of the current revision needs no such
  // check.
  if (!state || state->recipe_revision == kRecipeRevision) return std::nullopt;
  for (const auto& [path, provenance] : state->files) {
    auto current = read_optional_project_file(project_root, path);
    if (!current) {
      return fmt::format(
          "Fast Server Mode restoration provenance uses supported older recipe `{}` but `{}` could not be verified for "
          "a safe extension to `{}`: {}",
          state->recipe_revision, path, kRecipeRevision, current.error().text());
    }
    // Either answer is enough, since a file may have been put back to its original while others
    // are still managed. The first file that meets neither ends the loop with its message.
    if (provenance_recognizes_snapshot(path, *current, provenance) ||
        snapshot_matches_original(path, *current, provenance)) {
      continue;
    }
    return fmt::format(
        "Fast Server Mode restoration provenance uses supported older recipe `{}` but `{}` matches neither its managed "
        "scope nor its recorded original scope. The recipe was not extended to `{}` and project bytes were preserved.",
        state->recipe_revision, path, kRecipeRevision);
  }
  return std::nullopt;
}

}  // namespace velmora::fast_server_mode_project
