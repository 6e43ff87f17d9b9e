/*
 * Works out how a recorded project file gets back to its pre-enable state, and replaces files from
 * such plans. A plan is a FileMutation: restoration_mutation builds one by path,
 * apply_locked_file_mutation carries it out between two lock checks, and rollback_mutations runs a
 * list of them backwards. Planning reads no files, since the caller passes in the current bytes.
 * An empty optional for content means that there is no file, while an empty result from the
 * planner means that no exact restoration is known or nothing needs changing.
 */
#include "fast_server_mode_project/mutations.hpp"

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/atomic_replace.hpp"
#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/provenance.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

namespace {

// The views borrow from the mutation's strings, so the mutation must outlive the call they are
// passed to. An absent file stays nullopt and is not turned into an empty view, which would mean a
// file of zero bytes.
std::optional<std::string_view> view(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string_view(*bytes);
}

using Restoration = Result<std::optional<FileMutation>>;

// Recomputes the values the recipe would have set from the original ones and goes on only if the
// current file holds exactly those. If a parameter was "a" before and the recipe makes it "b", the
// file must still say "b", and only that attribute text is turned back to "a". A file that cannot
// be read as UTF-8 or XML gives no mutation.
Restoration restore_config_xml(std::string_view path, const std::string& current, const FileProvenance& provenance) {
  const auto original = TRY(original_bytes(provenance));
  if (!original) return std::nullopt;
  auto before = config_xml_managed_values(*original);
  if (!before || !text::is_valid_utf8(current)) return std::nullopt;
  auto document = parse_recipe_xml(current);
  if (!document) return std::nullopt;
  auto now = config_xml_managed_values(*document);
  // One changed managed value blocks the whole restoration, because a partial reset could
  // overwrite a value the user chose later.
  if (!now || *now != managed_config_xml_values(*before)) return std::nullopt;
  std::vector<XmlEdit> edits;
  const ManagedParams all = managed_unscoped_params(*document);
  for (std::size_t i = 0; i < kManagedConfigParameters.size(); ++i) {
    const auto& parameter = kManagedConfigParameters[i];
    const auto& value = before->at(std::string(parameter.name));
    // A parameter without a value in the original gets no edit.
    if (!value) continue;
    const auto& params = all[i];
    const xml_metadata::Attribute* attribute = nullptr;
    if (!params.empty()) {
      for (const auto& a : params.front().attributes()) {
        if (!a.has_prefix() && a.local_name() == "value") {
          attribute = &a;
          break;
        }
      }
    }
    // The managed values matched, so the element and its value exist; anything else is refused.
    if (attribute == nullptr) {
      return VelmoraError::message(
          fmt::format("`{}` lost its unscoped `{}` value during restoration", path, parameter.name));
    }
    // The ranges are offsets into current, which document was parsed from, so the edits are
    // gathered first and applied to that same text in one call.
    if (attribute->value != *value) edits.push_back({attribute->value_range.start, attribute->value_range.end, *value});
  }
  if (edits.empty()) return std::nullopt;
  auto edited = TRY(apply_xml_edits(current, std::move(edits)));
  return std::optional(FileMutation{std::string(path), current, std::move(edited)});
}

// Renders again what the recipe would have produced from the original bytes and the directories
// named in the current block, then cuts that tail off the current file. With an original of 100
// bytes and a rendering of 140, the tail is 40 bytes; a current file of 150 bytes ending in it
// keeps its first 110, including 10 bytes added ahead of the block.
Restoration restore_build_gradle(std::string_view path, const std::string& current, const FileProvenance& provenance) {
  const auto original = TRY(original_bytes(provenance));
  if (!original || !text::is_valid_utf8(current)) return std::nullopt;
  auto lexed = lex_gradle_for_fast_server_mode(current);
  const auto* inspection = std::get_if<GradleInspection>(&lexed);
  if (inspection == nullptr) return std::nullopt;
  const auto block = exact_managed_build_gradle_block_info(current, *inspection);
  if (!block) return std::nullopt;
  const std::string rendered = block->is_v4
                                   ? TRY(append_managed_build_gradle_block(*original, block->directories))
                                   : append_rendered_build_gradle_block(*original, legacy_build_gradle_block());
  // The digest is taken over the rendering and not over the current file, so edits above the block
  // are tolerated while the block itself must belong to a recorded managed state.
  if (!provenance_recognizes(provenance, digest::sha256_hex(rendered))) return std::nullopt;
  const std::string_view appended = std::string_view(rendered).substr(original->size());
  // Text added after the block makes this test fail, and the file is then left alone.
  if (appended.empty() || !std::string_view(current).ends_with(appended)) return std::nullopt;
  return std::optional(FileMutation{std::string(path), current, current.substr(0, current.size() - appended.size())});
}

}  // namespace

// The order of the cases matters: config.xml returns before the exact-content test, so it is
// handled by value even when its bytes are untouched. For build.gradle the exact match comes
// first, and the tail is cut only when the rest of the file has changed.
Restoration restoration_mutation(std::string_view path, const std::optional<std::string>& current,
                                 const FileProvenance& provenance) {
  if (path == kConfigXmlPath) {
    if (!current) return std::nullopt;
    return restore_config_xml(path, *current, provenance);
  }
  if (provenance_recognizes_exact_snapshot(current, provenance)) {
    auto original = TRY(original_bytes(provenance));
    // When the record says that the file did not exist, original is empty and so is the mutation's
    // after, which means removal.
    return std::optional(FileMutation{std::string(path), current, std::move(original)});
  }
  if (path == kBuildGradlePath && current) return restore_build_gradle(path, *current, provenance);
  return std::nullopt;
}

// The second lock check runs after the replacement, so an error from this function does not prove
// that the file is unchanged.
Status apply_locked_file_mutation(const ProjectLock& lock, const fs::path& root, const FileMutation& mutation,
                                  const std::function<Status()>& before_commit) {
  TRY(lock.revalidate());
  const auto path = TRY(resolve_project_path(root, mutation.path));
  TRY(replace_path_atomically(root, path, view(mutation.before), view(mutation.after), false,
                              "updating a Fast Server Mode project file", before_commit));
  return lock.revalidate();
}

// Undoes each mutation by swapping its two sides. Going backwards matters when one path was
// changed twice: after A to B and B to C, the undo must go C to B and then B to A.
Status rollback_mutations(const fs::path& root, const std::vector<FileMutation>& applied) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const auto path = TRY(resolve_project_path(root, it->path));
    TRY(replace_path_atomically(root, path, view(it->after), view(it->before), false,
                                "rolling back a Fast Server Mode project file"));
  }
  return ok();
}

Status revalidate_file_guards(const fs::path& root, const std::vector<FileGuard>& guards,
                              const std::vector<FileMutation>& applied) {
  for (const auto& guard : guards) {
    const auto current = TRY(read_optional_project_file(root, guard.path));
    const std::optional<std::string>* expected = &guard.expected;
    // There is no early exit, so that with several mutations of one path the last one sets the
    // expected content.
    for (const auto& mutation : applied) {
      if (mutation.path == guard.path) expected = &mutation.after;
    }
    // This compares optionals, so a file that has appeared or vanished counts as a change too.
    if (current != *expected) {
      return VelmoraError::message(fmt::format(
          "`{}` changed after the Fast Server Mode component atomic preflight; project and restoration-provenance "
          "bytes were preserved.",
          guard.path));
    }
  }
  return ok();
}

}  // namespace velmora::fast_server_mode_project
