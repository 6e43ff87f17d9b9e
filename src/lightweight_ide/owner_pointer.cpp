/*
 * Reads, checks, creates, compares and removes the small JSON record that says which profile
 * directory holds a project's state. Reading and creating both go through resolve_checked, which
 * recomputes the profile context from the recorded relative path and accepts the pointer only when
 * the recomputed fields equal the recorded ones. The exact text a read or a creation returns is
 * the evidence for later steps: callers hand it to the unchanged check and finally to the removal.
 * Nothing is kept here between calls.
 */
#include "lightweight_ide/owner_pointer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/state_json.hpp"
#include "paths/paths.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;

// Has to equal the bound confined_file_policy gives this file name: creation goes through that
// policy, while reading and removal pass this constant.
constexpr std::uint64_t kOwnerPointerLimit = 16'384;

// One table serves both directions, so what persist_owner_pointer writes is decoded by
// read_owner_pointer under the same field names.
constexpr auto kOwnerPointerFields = json::strict(
    json::record<LightweightIdeOwnerPointer>(
        "struct LightweightIdeOwnerPointer",
        json::required("schema_version", &LightweightIdeOwnerPointer::schema_version),
        json::required("project_root_id", &LightweightIdeOwnerPointer::project_root_id),
        json::required("profile_config_relative_path", &LightweightIdeOwnerPointer::profile_config_relative_path),
        json::required("profile_config_id", &LightweightIdeOwnerPointer::profile_config_id)),
    json::Positional::accepted);

VelmoraError inconsistent(const LightweightIdeContext& context) {
  return refusal(fmt::format(
      "Lightweight IDE profile ownership pointer `{}` is internally inconsistent; refusing an ambiguous profile "
      "recovery",
      shown(context.owner_pointer_path)));
}

// "." or plain names joined by single "/" and nothing else.
bool canonical_relative_path(std::string_view text) {
  // The project root itself has this one spelling; resolve_checked maps it back to the root
  // without a join.
  if (text == ".") return true;
  if (text.empty() || text.front() == '/') return false;
  std::string rendered;
  for (const auto& component : paths::components(text)) {
    if (component.kind != paths::ComponentKind::normal) return false;
    if (!rendered.empty()) rendered += '/';
    rendered += component.bytes;
  }
  // The rebuilt text has one "/" between names and none at the end, so "a//b" and "a/b/" differ
  // from it and fail. One spelling per directory matters because the text is later compared with
  // the recomputed relative path.
  return rendered == text;
}

Result<LightweightIdeContext> resolve_checked(const LightweightIdeContext& context,
                                              const LightweightIdeOwnerPointer& pointer) {
  // All of this has to pass before the path is joined below: joining an absolute path with
  // std::filesystem would discard the project root. Equality with the context's root id ties the
  // pointer to this project.
  if (pointer.schema_version != kOwnerPointerSchema || pointer.project_root_id != context.project_root_id ||
      !valid_sha256_hex(pointer.project_root_id) || !valid_sha256_hex(pointer.profile_config_id) ||
      pointer.profile_config_relative_path.empty() || pointer.profile_config_relative_path.size() > 4096 ||
      !canonical_relative_path(pointer.profile_config_relative_path)) {
    return std::unexpected(inconsistent(context));
  }
  // Joining "." would leave a trailing "/." on the profile path, so the root is used as it is.
  auto profile = pointer.profile_config_relative_path == "."
                     ? context.project_root
                     : context.project_root / pointer.profile_config_relative_path;
  auto owner = resolve_context_for_profile_path(context.project_root, profile);
  if (!owner) return std::unexpected(inconsistent(context));
  // The lookup receives only the two paths, so the build and launch facts are carried over from
  // the caller's context.
  owner->ide_build = context.ide_build;
  owner->launch_verified_ide_app_path = context.launch_verified_ide_app_path;
  owner->canonical_gwb_launch = context.canonical_gwb_launch;
  // The recorded fields have to survive the round trip through the path. A well-formed profile id
  // that belongs to a different directory passes the hex check above and is caught here.
  if (owner->profile_config_relative_path != pointer.profile_config_relative_path ||
      owner->profile_config_id != pointer.profile_config_id || owner->project_root_id != pointer.project_root_id) {
    return std::unexpected(inconsistent(context));
  }
  return owner;
}

}  // namespace

Result<LightweightIdeContext> resolve_owner_context(const LightweightIdeContext& context,
                                                    const LightweightIdeOwnerPointer& pointer) {
  return resolve_checked(context, pointer);
}

// Has three outcomes: an empty optional for an absent file, the pointer with its text when it
// decodes and resolves, and an error otherwise. A damaged pointer is therefore not mistaken for a
// missing one.
Result<std::optional<LoadedOwnerPointer>> read_owner_pointer(const LightweightIdeContext& context) {
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, context.owner_pointer_path,
                                                      kOwnerPointerLimit, true, "profile ownership pointer"));
  if (!text) return std::optional<LoadedOwnerPointer>();
  auto pointer = kOwnerPointerFields.read_document(*text);
  if (!pointer) {
    return std::unexpected(
        refusal(fmt::format("failed to parse Lightweight IDE profile ownership pointer `{}`: {}",
                            shown(context.owner_pointer_path), detail::json_reader_text(pointer.error()))));
  }
  // Only the success counts here; the resolved context is dropped, and resolve_owner_context
  // computes it again for a caller that needs it.
  TRY(resolve_checked(context, *pointer));
  return std::optional<LoadedOwnerPointer>(LoadedOwnerPointer{std::move(*pointer), std::move(*text)});
}

// `project` says where the pointer goes and `owner` what it records, so both must agree on the
// root and on the pointer's path.
Result<LoadedOwnerPointer> persist_owner_pointer(const LightweightIdeContext& project,
                                                 const LightweightIdeContext& owner) {
  if (project.project_root_id != owner.project_root_id || project.project_root != owner.project_root ||
      project.owner_pointer_path != owner.owner_pointer_path) {
    return std::unexpected(inconsistent(project));
  }
  LightweightIdeOwnerPointer pointer;
  pointer.project_root_id = owner.project_root_id;
  pointer.profile_config_relative_path = owner.profile_config_relative_path;
  pointer.profile_config_id = owner.profile_config_id;
  // Checked before the write, because a pointer that fails this test would be refused by
  // read_owner_pointer once it is on disk.
  TRY(resolve_checked(project, pointer));
  auto text = TRY(detail::pretty_json(kOwnerPointerFields.write(pointer), true));
  if (text.size() > kOwnerPointerLimit) {
    return std::unexpected(refusal("Lightweight IDE profile ownership pointer exceeds its safety limit"));
  }
  // Fails when a pointer already exists, even one with identical bytes, so a second call does not
  // act as an update.
  TRY(atomic_compare_replace(project.project_root, project.owner_pointer_path, text));
  auto read_back = TRY(read_owner_pointer(project));
  if (!read_back) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE could not verify profile ownership pointer `{}` after writing it",
                            shown(project.owner_pointer_path))));
  }
  if (read_back->text != text || read_back->pointer != pointer) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE profile ownership pointer `{}` changed before it could be verified",
                            shown(project.owner_pointer_path))));
  }
  return std::move(*read_back);
}

Status ensure_owner_pointer_unchanged(const LightweightIdeContext& context,
                                      const std::optional<LoadedOwnerPointer>& expected, std::string_view stage) {
  // A pointer that has become unreadable or inconsistent returns the read's own error here, before
  // the comparison. One that appeared since `expected` was taken reads well but compares as
  // changed.
  auto current = TRY(read_owner_pointer(context));
  const bool same = (!current && !expected) || (current && expected && current->text == expected->text);
  if (!same) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE profile ownership pointer changed {}; no additional profile file was changed", stage)));
  }
  return {};
}

Status remove_owner_pointer_if_unchanged(const LightweightIdeContext& context, std::string_view expected_text) {
  // The expected bytes go into the replacement itself, and the absent new content asks for
  // removal, so the text must be the one a read returned rather than a fresh rendering.
  return confined_fs::compare_replace(context.project_root, context.owner_pointer_path, expected_text, std::nullopt,
                                      kOwnerPointerLimit, true,
                                      "completing Lightweight IDE profile ownership restoration");
}

}  // namespace velmora::lightweight_ide
