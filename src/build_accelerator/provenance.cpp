/*
 * Keeps the JSON record of how the compiler-preload entry looked before it was managed, and
 * rebinds such a record when it turns up in a copied project. Parsing checks the structure, and a
 * separate validation step checks the meaning, because a copied record names another project's id
 * and must be readable before it can match. Writes compare against the exact bytes the caller last
 * saw, and the replacing functions return the new bytes for use in the next comparison. The saved
 * XML fragment is validated with the same inspector that reads the live settings.
 */
#include "build_accelerator/provenance.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "build_accelerator/locks.hpp"
#include "confined_fs/read.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "paths/display.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;

namespace {

// The order must match the enumerators of BuildAcceleratorTransactionPhase: read_record casts the
// index found here to the enum, and encode_provenance uses the enum as an index. Reordering would
// give records already on disk another phase.
constexpr std::array<std::string_view, 3> kTransactionPhases = {"prepared", "applied", "launch_pending_unowned_false"};
// A field that encode_provenance writes must be listed here or in kOriginalFields, otherwise the
// unknown-field check refuses the program's own records.
constexpr std::array<std::string_view, 4> kProvenanceFields = {"schema_version", "project_root_id", "phase",
                                                               "original"};
constexpr std::array<std::string_view, 4> kOriginalFields = {"file_existed", "component_existed", "entry_xml",
                                                             "explicit_value"};

Result<BuildAcceleratorOriginalState> read_original(const json::Value& value) {
  const json::Object object = TRY(json::Object::open(value, "struct BuildAcceleratorOriginalState"));
  TRY(json::refuse_unknown_fields(value, kOriginalFields));
  BuildAcceleratorOriginalState original;
  original.file_existed = TRY(object.required("file_existed", json::read_bool));
  original.component_existed = TRY(object.required("component_existed", json::read_bool));
  original.entry_xml = TRY(object.optional("entry_xml", json::read_string));
  original.explicit_value = TRY(object.optional("explicit_value", json::read_string));
  return original;
}

// Accepts any string as schema version and project id; validate_provenance_shape judges both
// afterwards.
Result<BuildAcceleratorProvenance> read_record(const json::Value& value) {
  const json::Object object = TRY(json::Object::open(value, "struct BuildAcceleratorProvenance"));
  TRY(json::refuse_unknown_fields(value, kProvenanceFields));
  BuildAcceleratorProvenance record;
  record.schema_version = TRY(object.required("schema_version", json::read_string));
  record.project_root_id = TRY(object.required("project_root_id", json::read_string));
  const auto phase =
      TRY(object.required("phase", [](const json::Value& v) { return json::read_variant(v, kTransactionPhases); }));
  record.phase = static_cast<BuildAcceleratorTransactionPhase>(phase);
  record.original = TRY(object.required("original", read_original));
  return record;
}

// Exactly 64 characters with no uppercase digits. This is all that can be asked of an id that
// belongs to some other project.
bool lower_hex_id(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The view borrows from `text`, which has to outlive its use.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// The ordered JSON type keeps the insertion order, so equal records encode to equal bytes, on
// which the compare-and-replace writes rely. Absent strings become null, not missing keys. The
// strings must be valid UTF-8, since dump throws otherwise.
std::string encode_provenance(const BuildAcceleratorProvenance& provenance) {
  const auto nullable = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json original;
  original["file_existed"] = provenance.original.file_existed;
  original["component_existed"] = provenance.original.component_existed;
  original["entry_xml"] = nullable(provenance.original.entry_xml);
  original["explicit_value"] = nullable(provenance.original.explicit_value);
  nlohmann::ordered_json out;
  out["schema_version"] = provenance.schema_version;
  out["project_root_id"] = provenance.project_root_id;
  out["phase"] = std::string(kTransactionPhases[static_cast<std::size_t>(provenance.phase)]);
  out["original"] = std::move(original);
  return out.dump(2) + "\n";
}

// Returns the raw bytes beside the parsed record. They are what a later replacement or removal
// must expect on disk; encoding the record again could differ, for instance in whitespace. No
// record is a success with nothing, while one that cannot be parsed is an error.
Result<std::optional<LoadedProvenance>> read_provenance_unvalidated(const BuildAcceleratorContext& context) {
  auto bytes = TRY(confined_fs::read_optional_with_policy(context.project_root, context.state_path,
                                                          {.max_bytes = kProvenanceBound},
                                                          "Build Accelerator recovery provenance"));
  if (!bytes) return std::optional<LoadedProvenance>{};
  auto record = json::read_document(*bytes, read_record);
  if (!record) {
    return VelmoraError::message(fmt::format("failed to parse Build Accelerator recovery provenance `{}`: {}",
                                             paths::display(context.state_path), record.error().text()));
  }
  return std::optional<LoadedProvenance>(LoadedProvenance{std::move(*record), std::move(*bytes)});
}

Result<std::optional<LoadedProvenance>> read_provenance(const BuildAcceleratorContext& context) {
  auto loaded = TRY(read_provenance_unvalidated(context));
  if (loaded) TRY(validate_provenance_shape(context, loaded->provenance, true));
  return loaded;
}

// With `bound` the record must carry this project's id; without it any well-formed id will do,
// which the rebinding of a copied record needs.
Status validate_provenance_shape(const BuildAcceleratorContext& context, const BuildAcceleratorProvenance& provenance,
                                 bool bound) {
  const BuildAcceleratorOriginalState& original = provenance.original;
  const bool id_ok = bound ? provenance.project_root_id == context.project_id : lower_hex_id(provenance.project_root_id);
  // The saved facts must nest: an entry needs a component, and a component needs a file, so
  // component_existed with file_existed false is refused. The entry's text and value are both
  // present or both absent. The LaunchPendingUnownedFalse phase also requires that the original
  // value was "false".
  const bool consistent =
      provenance.schema_version == "build_accelerator_state.v1" && id_ok &&
      original.entry_xml.has_value() == original.explicit_value.has_value() &&
      (!original.entry_xml || original.component_existed) && (!original.component_existed || original.file_existed) &&
      (provenance.phase != BuildAcceleratorTransactionPhase::LaunchPendingUnownedFalse ||
       (original.component_existed && original.explicit_value == "false"));
  if (!consistent) {
    return VelmoraError::message(fmt::format("Build Accelerator recovery provenance `{}` is internally inconsistent",
                                             paths::display(context.state_path)));
  }
  // The check above has made the two fields present or absent together, so this reaches every
  // record that saved an entry.
  if (original.entry_xml && original.explicit_value) {
    return validate_provenance_entry_fragment(context.state_path, *original.entry_xml, *original.explicit_value);
  }
  return ok();
}

// render_restored_settings splices this text unescaped into the settings file, so it must be
// exactly one entry element and nothing around it.
Status validate_provenance_entry_fragment(const fs::path& provenance_path, std::string_view entry,
                                          std::string_view value) {
  const std::string shown = paths::display(provenance_path);
  const auto refuse = [&](std::string_view what) {
    return VelmoraError::message(fmt::format("Build Accelerator recovery provenance `{}` {}", shown, what));
  };
  if (value != "true" && value != "false") return refuse("contains a non-boolean original compiler-preload value");
  // The fragment is wrapped in the smallest document the inspector accepts, where a proper entry
  // sits directly inside Registry.
  const std::string document = fmt::format(R"(<application><component name="Registry">{}</component></application>)",
                                           entry);
  auto inspected = inspect_registry_xml(document, provenance_path);
  if (!inspected) return refuse("contains an invalid original compiler-preload entry");
  auto parsed = xml_metadata::parse_settings_file(document);
  if (!parsed) return refuse("contains invalid original XML");
  // Three elements are expected: application, component and entry. The inspector tolerates other
  // elements beside the entry, so they are counted here: `<entry .../><other/>` makes four and is
  // refused.
  std::size_t elements = 0;
  std::optional<xml_metadata::Node> first;
  for (const xml_metadata::Node node : parsed->root().descendants()) {
    if (!node.is_element()) continue;
    ++elements;
    if (!first && node.has_local_name("entry") && node.attribute("key") == kCompilerPreloadKey) first = node;
  }
  bool first_empty = false;
  if (first) {
    first_empty = true;
    // Only blank text may stand inside the entry; a comment is not a text node and fails the test
    // too.
    for (const xml_metadata::Node child : first->children()) {
      if (!child.is_text() || child.text().value_or("").find_first_not_of(" \t\r\n") != std::string_view::npos) {
        first_empty = false;
      }
    }
  }
  // The inspector's entry_text covers the element alone, so a space, text or comment before or
  // after it in the fragment makes the strings differ. Comparing the value ties the XML to the
  // explicit_value saved beside it.
  if (inspected->entry_text != entry || inspected->value != value || elements != 3 || !first_empty) {
    return refuse("does not contain exactly one direct compiler-preload entry matching its saved boolean value");
  }
  return ok();
}

// The write goes through only against `expected`, the bytes last read or written by the caller.
// The returned bytes are the `expected` of the next replace_provenance or the argument of
// remove_provenance.
Result<std::string> replace_provenance(const BuildAcceleratorContext& context,
                                       const std::optional<std::string>& expected,
                                       const BuildAcceleratorProvenance& provenance) {
  std::string bytes = encode_provenance(provenance);
  TRY(confined_fs::compare_replace(context.project_root, context.state_path, view_of(expected), bytes,
                                   kProvenanceBound, false, kProvenanceUpdateLabel));
  return bytes;
}

// Writes the same encoding as replace_provenance, but hands the caller's hook to the replacement
// and uses a label that names the copied record.
Result<std::string> replace_provenance_with_hook(const BuildAcceleratorContext& context,
                                                 const std::optional<std::string>& expected,
                                                 const BuildAcceleratorProvenance& provenance,
                                                 const confined_fs::ReplaceHook& hook) {
  std::string bytes = encode_provenance(provenance);
  TRY(confined_fs::compare_replace_with_identity_and_cleanup_hook(
      context.project_root, context.state_path, view_of(expected), std::nullopt, bytes, kProvenanceBound, false,
      "updating copied Build Accelerator recovery provenance", hook, nullptr));
  return bytes;
}

// `bytes` must be the record's exact text on disk, not a fresh encoding of it; the absent
// replacement asks for removal.
Status remove_provenance(const BuildAcceleratorContext& context, const std::string& bytes) {
  return confined_fs::compare_replace(context.project_root, context.state_path, bytes, std::nullopt, kProvenanceBound,
                                      false, kProvenanceUpdateLabel);
}

// Returns true when the record was rewritten for this project, and false when there is none or it
// already carries this project's id. A foreign record that does not fit the copied settings is an
// error and stays untouched.
Result<bool> rebind_copied_build_accelerator_provenance_with_hook(const fs::path& project_root,
                                                                  const confined_fs::ReplaceHook& hook,
                                                                  const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  // A copy without a record has nothing to rebind, and taking the lock would leave a lock file in
  // the account's home for every clone: only a copy that holds one is locked and read again.
  if (!TRY(read_provenance_unvalidated(context))) return false;
  // Held until the function returns, so the reads of settings and record and the write all happen
  // under one lock.
  const BuildAcceleratorLock lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
  const ObservedRegistrySettings observed = TRY(read_observed_settings(context));
  // The first read took place without the lock, so the record may have changed or gone since. The
  // decision and the expected bytes both come from this second read.
  auto loaded = TRY(read_provenance_unvalidated(context));
  if (!loaded) return false;
  TRY(validate_provenance_shape(context, loaded->provenance, false));
  // A repeated call after a successful rebind ends here, without another write.
  if (loaded->provenance.project_root_id == context.project_id) {
    TRY(validate_provenance_shape(context, loaded->provenance, true));
    return false;
  }
  // Both halves must agree: the record says the change was applied, and the settings hold the
  // managed entry to the byte. A record still in the Prepared phase is refused, and so is a
  // "false" entry written with other spacing.
  if (loaded->provenance.phase == BuildAcceleratorTransactionPhase::Applied && observed.managed_entry_in_force()) {
    // Only the project id changes. Phase and original state are carried over, so a later
    // restoration in the copy puts back the same saved entry.
    BuildAcceleratorProvenance rebound = loaded->provenance;
    rebound.project_root_id = context.project_id;
    TRY(replace_provenance_with_hook(context, loaded->bytes, rebound, hook));
    return true;
  }
  return VelmoraError::message(fmt::format(
      "copied Build Accelerator provenance in `{}` is not paired with one fully applied managed compiler-preload entry",
      paths::display(context.state_path)));
}

}  // namespace velmora::build_accelerator
