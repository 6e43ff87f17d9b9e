/*
 * Turns off the Memory status-bar indicator and the automatic update checks in up to three profile
 * XML files, and can later put back the exact attribute text found before. update() plans its
 * edits from one snapshot, saves the earlier file contents in a JSON state file and only then
 * edits the settings. Disabling restores them, rereads the files to verify the result and deletes
 * the state file last. The state file marks ownership, and its phase lets an interrupted run be
 * resumed. Positions belong to one parse, so the XML helpers parse again after an edit.
 */
#include "lightweight_ide_background/background.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "confined_fs/replace.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/profile_xml.hpp"
#include "lightweight_ide/state_json.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "lightweight_ide_background/studio_update_capability.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide::background {
namespace {

using xml_metadata::Node;
using Phase = LightweightIdeTransactionPhase;
using State_ = ExtendedSettingsStatus::State;

constexpr std::uint64_t kProfileFileLimit = 262'144;
// The state embeds up to three raw files of at most 262,144 bytes each, 786,432 in total, so this
// larger limit leaves room for JSON escaping and the other fields.
constexpr std::uint64_t kStateLimit = 2'097'152;
// A missing settings file is read as this empty root, so lookups on it simply find nothing.
constexpr std::string_view kAbsentDocument = "<application />";
constexpr std::string_view kStateFileName = ".velmora-lightweight-ide-background.json";
constexpr std::string_view kStateLabel = "background restoration provenance";
constexpr std::string_view kReconciliationReason =
    "Memory status-bar visibility and automatic IDE/plugin/Studio update checks require additive Lightweight IDE "
    "reconciliation";

// The map step has no key, so it matches on element name alone; the other steps also need the
// exact key value.
constexpr std::array<PathStep, 4> kMemoryPath = {PathStep{"component", "name", "StatusBar"},
                                                 PathStep{"option", "name", "widgets"}, PathStep{"map", "", ""},
                                                 PathStep{"entry", "key", "Memory"}};
constexpr std::array<PathStep, 2> kCheckNeededPath = {PathStep{"component", "name", "UpdatesConfigurable"},
                                                      PathStep{"option", "name", "CHECK_NEEDED"}};
constexpr std::array<PathStep, 2> kPluginsCheckNeededPath = {PathStep{"component", "name", "UpdatesConfigurable"},
                                                             PathStep{"option", "name", "PLUGINS_CHECK_NEEDED"}};
// The attribute sits on the component itself. With a single step there are no outer containers for
// restore_raw to clean up.
constexpr std::array<PathStep, 1> kStudioPath = {PathStep{"component", "name", "StudioSettings"}};

constexpr std::array<Preference, 1> kMemoryPreferences = {
    Preference{kMemoryPath, "value", "Memory status-bar indicator is not confirmed hidden"}};
constexpr std::array<Preference, 2> kUpdatePreferences = {
    Preference{kCheckNeededPath, "value", "automatic IDE update checks (CHECK_NEEDED) are not confirmed disabled"},
    Preference{kPluginsCheckNeededPath, "value",
               "automatic plugin update checks (PLUGINS_CHECK_NEEDED) are not confirmed disabled"}};
constexpr std::array<Preference, 1> kStudioPreferences = {
    Preference{kStudioPath, "updateAutoCheck",
               "automatic Zedorizid Studio update checks (updateAutoCheck) are not confirmed disabled"}};

constexpr auto kOriginalFileFields =
    json::strict(json::record<OriginalFile>("struct OriginalFile", json::nullable("raw", &OriginalFile::raw)),
                 json::Positional::accepted);

// studio may be null, which records that the Studio check is not owned; memory and updates are
// always recorded, even when their file was missing and raw is null.
constexpr auto kStateFields =
    json::strict(json::record<State>("struct State", json::required("schema_version", &State::schema_version),
                                     json::required("project_root_id", &State::project_root_id),
                                     json::required("profile_config_id", &State::profile_config_id),
                                     json::required("phase", &State::phase, lightweight_ide::detail::kPhaseCodec),
                                     json::required("memory", &State::memory, kOriginalFileFields),
                                     json::required("updates", &State::updates, kOriginalFileFields),
                                     json::nullable("studio", &State::studio, kOriginalFileFields)),
                 json::Positional::accepted);

std::string_view text_or_absent(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : kAbsentDocument;
}

// Attributes with a namespace prefix are passed over, so only the plain name counts as the
// preference.
const xml_metadata::Attribute* find_attribute(const Node& element, std::string_view name) {
  for (const auto& attribute : element.attributes()) {
    if (!attribute.has_prefix() && attribute.name == name) return &attribute;
  }
  return nullptr;
}

bool step_matches(const Node& node, const PathStep& step) {
  if (!node.is_element() || !node.has_local_name(step.name)) return false;
  if (step.key.empty()) return true;
  auto value = node.attribute(step.key);
  return value && *value == step.key_value;
}

// Nothing but the step's key with its exact value.
bool carries_only_key(const Node& element, const PathStep& step) {
  auto attributes = element.attributes();
  if (step.key.empty()) return attributes.empty();
  return attributes.size() == 1 && !attributes[0].has_prefix() && attributes[0].name == step.key &&
         attributes[0].value == step.key_value;
}

// The text without the attribute at `range` and one space right before it.
std::string remove_attribute(std::string_view text, xml_metadata::SourceRange range) {
  auto start = range.start;
  if (start > 0 && text[start - 1] == ' ') --start;
  return replace_range(text, start, range.end, "");
}

Result<std::optional<std::string>> fragment_of(const std::optional<std::string>& text, const Preference& preference) {
  auto source = text_or_absent(text);
  auto parsed = TRY(document(source));
  return attribute_fragment(source, parsed, preference);
}

// Always lower case in double quotes, while managed_in accepts any letter case. restore_raw relies
// on this fixed spelling when it rebuilds the managed file and compares it byte for byte.
std::string managed_attribute(const Preference& preference) {
  return fmt::format("{}=\"false\"", preference.attribute);
}

// Creates every missing element of the path, shortest prefix first.
Result<std::string> ensure_path(std::string text, std::span<const PathStep> path) {
  for (std::size_t length = 1; length <= path.size(); ++length) {
    // The insertion of the previous round shifted positions, so each round needs a fresh parse.
    // For the Memory path on an empty root, four rounds add component, option, map and entry, each
    // inside the one before.
    auto parsed = TRY(document(text));
    if (TRY(locate(parsed, path.first(length)))) continue;
    auto parent =
        length == 1 ? std::optional<Node>(parsed.root_element()) : TRY(locate(parsed, path.first(length - 1)));
    if (!parent) return std::unexpected(failure("could not locate a created preference container"));
    const auto& step = path[length - 1];
    auto child = step.key.empty() ? fmt::format("<{} />", step.name)
                                  : fmt::format("<{} {}=\"{}\" />", step.name, step.key, step.key_value);
    auto range = parent->range();
    text = TRY(insert_child_element(text, range.start, range.end, parent->tag_name(), child));
  }
  return text;
}

// Returns a reference so that read_snapshot can fill the slot through the same mapping that later
// readers use.
std::optional<std::string>& snapshot_text(Snapshot& snapshot, File file) {
  switch (file) {
    case File::memory:
      return snapshot.memory;
    case File::updates:
      return snapshot.updates;
    case File::studio:
      break;
  }
  return snapshot.studio;
}

const std::filesystem::path& file_path(const FilePaths& paths, File file) {
  switch (file) {
    case File::memory:
      return paths.memory;
    case File::updates:
      return paths.updates;
    case File::studio:
      break;
  }
  return paths.studio;
}

// Null means that the Studio file is not owned, and callers skip it. The pointer refers into
// state, so state must outlive it.
const OriginalFile* stored_original(const State& state, File file) {
  switch (file) {
    case File::memory:
      return &state.memory;
    case File::updates:
      return &state.updates;
    case File::studio:
      break;
  }
  return state.studio ? &*state.studio : nullptr;
}

constexpr std::array<File, 3> kFiles = {File::memory, File::updates, File::studio};

Result<bool> all_managed(const std::optional<std::string>& text, std::span<const Preference> preferences) {
  for (const auto& preference : preferences) {
    if (!TRY(is_managed(text, preference))) return false;
  }
  return true;
}

}  // namespace

// A missing element or attribute counts as not managed: the setting must be stated as false, not
// merely left at a default.
Result<bool> managed_in(const xml_metadata::Document& document, const Preference& preference) {
  auto element = TRY(locate(document, preference.path));
  if (!element) return false;
  const auto* attribute = find_attribute(*element, preference.attribute);
  return attribute != nullptr && text::ascii_iequals(attribute->value, "false");
}

std::span<const Preference> preferences(File file) {
  switch (file) {
    case File::memory:
      return kMemoryPreferences;
    case File::updates:
      return kUpdatePreferences;
    case File::studio:
      break;
  }
  return kStudioPreferences;
}

FilePaths file_paths(const LightweightIdeContext& context) {
  return {context.ide_general_path, context.profile_config_dir / "options/updates.xml",
          context.profile_config_dir / "options/studio_settings.xml"};
}

std::filesystem::path state_path(const LightweightIdeContext& context) {
  return context.profile_config_dir / kStateFileName;
}

VelmoraError failure(std::string_view message) {
  return VelmoraError::message(fmt::format("Lightweight IDE background settings: {}", message));
}

// Shared gate for settings text: exactly 262,144 bytes still pass, one more is refused before
// parsing, and the root has to be application.
Result<xml_metadata::Document> document(std::string_view text) {
  if (text.size() > kProfileFileLimit) return std::unexpected(failure("XML exceeds the bounded profile size limit"));
  auto parsed = xml_metadata::parse_settings_file(text);
  if (!parsed) return std::unexpected(failure(fmt::format("invalid XML: {}", parsed.error().text())));
  if (!parsed->root_element().has_local_name("application")) {
    return std::unexpected(failure("XML must have an <application> root"));
  }
  return std::move(*parsed);
}

// Returns nothing when a step has no match and an error when the match is not unique or not a
// direct child. Callers can therefore create what is missing without guessing between candidates.
Result<std::optional<Node>> locate(const xml_metadata::Document& document, std::span<const PathStep> path) {
  auto current = document.root_element();
  for (const auto& step : path) {
    std::optional<Node> match;
    std::size_t matches = 0;
    // Searches the whole subtree, not just the children, so a duplicate at any depth is noticed.
    // Two StatusBar components, or a single one wrapped in another element, both end in the error
    // below.
    for (auto node : current.descendants()) {
      if (node == current || !step_matches(node, step)) continue;
      ++matches;
      match = node;
    }
    if (matches == 0) return std::optional<Node>();
    if (matches > 1 || match->parent() != current) {
      return std::unexpected(failure(fmt::format("ambiguous or nested {} {}", step.name,
                                                 step.key.empty() ? std::string_view("container") : step.key_value)));
    }
    current = *match;
  }
  return std::optional<Node>(current);
}

// Yields the attribute as spelled in the source, name and quotes included. value='true' and
// value="true" are therefore different fragments, which is what an exact restore has to tell
// apart. The document must have been parsed from this same text.
Result<std::optional<std::string>> attribute_fragment(std::string_view text, const xml_metadata::Document& document,
                                                      const Preference& preference) {
  auto element = TRY(locate(document, preference.path));
  if (!element) return std::optional<std::string>();
  const auto* attribute = find_attribute(*element, preference.attribute);
  if (!attribute) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text.substr(attribute->range.start, attribute->range.size())));
}

Result<bool> is_managed(const std::optional<std::string>& text, const Preference& preference) {
  if (!text) return false;
  return managed_in(TRY(document(*text)), preference);
}

// A missing file, element or attribute passes; a present one must be true or false in any letter
// case. Other values are refused before they are recorded as an original or overwritten.
Status validate_raw(const std::optional<std::string>& text, std::span<const Preference> preferences) {
  if (!text) return {};
  auto parsed = TRY(document(*text));
  for (const auto& preference : preferences) {
    auto element = TRY(locate(parsed, preference.path));
    if (!element) continue;
    const auto* attribute = find_attribute(*element, preference.attribute);
    if (attribute && !text::ascii_iequals(attribute->value, "true") &&
        !text::ascii_iequals(attribute->value, "false")) {
      return std::unexpected(failure(fmt::format("{} has a non-boolean value", preference.label)));
    }
  }
  return {};
}

// start and end must span the element in text. Only the opening tag is edited, and the new
// attribute goes after the existing ones.
Result<std::string> insert_attribute(std::string_view text, std::size_t start, std::size_t end,
                                     std::string_view attribute) {
  char quote = 0;
  std::optional<std::size_t> close;
  for (auto i = start; i < end && i < text.size(); ++i) {
    char c = text[i];
    // A closing angle bracket inside a quoted value is not the end of the tag, so quotes are
    // tracked, and a quote of the other kind inside a value is ignored.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      close = i;
      break;
    }
  }
  if (!close) return std::unexpected(failure("missing XML opening-tag boundary"));
  auto kept = *close;
  while (kept > start && std::isspace(static_cast<unsigned char>(text[kept - 1])) != 0) --kept;
  // In a self-closing tag the attribute goes right before the slash. With key="Memory" / the space
  // before the slash stays and another is added, giving two spaces before value="false";
  // remove_attribute takes one of them away again, so the round trip is exact.
  if (kept > start && text[kept - 1] == '/') --kept;
  return insert_at(text, kept, fmt::format(" {}", attribute));
}

// Builds the managed text from any starting text, including none. It is deterministic, which lets
// restore_raw run it on the original to learn what an untouched managed file looks like.
Result<std::string> enabled_raw(const std::optional<std::string>& current, std::span<const Preference> preferences) {
  std::string text = current ? *current : fmt::format("{}\n", kAbsentDocument);
  for (const auto& preference : preferences) {
    text = TRY(ensure_path(std::move(text), preference.path));
    // ensure_path may have changed the text, so the element is located again before its positions
    // are used.
    auto parsed = TRY(document(text));
    auto element = TRY(locate(parsed, preference.path));
    if (!element) return std::unexpected(failure("could not locate a created preference container"));
    auto wanted = managed_attribute(preference);
    if (const auto* attribute = find_attribute(*element, preference.attribute)) {
      text = replace_range(text, attribute->range.start, attribute->range.end, wanted);
    } else {
      text = TRY(insert_attribute(text, element->range().start, element->range().end, wanted));
    }
  }
  TRY(validate_raw(text, preferences));
  return validate_rendered_candidate(std::move(text), kProfileFileLimit, "background profile candidate");
}

// Guards the user's later changes. A preference passes if it is false now or, when tolerant, if
// its source text still equals the reference. With tolerant off, a value switched back to true
// stops the operation instead of being overwritten.
Status verify_restorable(const std::optional<std::string>& current, const std::optional<std::string>& reference,
                         std::span<const Preference> preferences, bool tolerant) {
  auto current_source = text_or_absent(current);
  auto current_document = TRY(document(current_source));
  auto reference_source = text_or_absent(reference);
  auto reference_document = TRY(document(reference_source));
  for (const auto& preference : preferences) {
    auto now = TRY(attribute_fragment(current_source, current_document, preference));
    auto then = TRY(attribute_fragment(reference_source, reference_document, preference));
    bool managed = TRY(managed_in(current_document, preference));
    // The second case covers a run that stopped before it reached this file: nothing was edited
    // yet, so the original fragment is as acceptable as the managed one.
    if (managed || (tolerant && now == then)) continue;
    return std::unexpected(
        failure(fmt::format("{}; the owned preference changed and was preserved", preference.label)));
  }
  return {};
}

// Gives back the whole original file when nothing else has changed since it was managed; otherwise
// it undoes only the owned attributes and the containers created for them, keeping other edits.
Result<SettingsReplacement> restore_raw(const std::optional<std::string>& current,
                                        const std::optional<std::string>& original,
                                        std::span<const Preference> preferences, bool tolerant) {
  TRY(verify_restorable(current, original, preferences, tolerant));
  // Also covers a file that was missing before and is missing now.
  if (current == original) return SettingsReplacement::keep();
  auto managed = TRY(enabled_raw(original, preferences));
  // Reached when tolerant checking accepted a missing file whose original lacks these attributes.
  // The original file did exist, so its absence is an error rather than something to recreate.
  if (!current) return std::unexpected(failure("an owned settings file disappeared"));
  SettingsReplacement replacement;
  // Byte equality proves that no other setting changed, so the original can go back verbatim, or
  // the file can be removed if there was none before.
  if (*current == managed) {
    replacement = original ? SettingsReplacement::write(*original) : SettingsReplacement::remove();
  } else {
    auto original_source = text_or_absent(original);
    auto original_document = TRY(document(original_source));
    std::string text = *current;
    for (const auto& preference : preferences) {
      auto wanted = TRY(attribute_fragment(original_source, original_document, preference));
      // Earlier rounds may have edited text, so each preference is located in the current version.
      auto parsed = TRY(document(text));
      if (TRY(attribute_fragment(text, parsed, preference)) == wanted) continue;
      auto element = TRY(locate(parsed, preference.path));
      if (!element) return std::unexpected(failure("an owned preference disappeared"));
      const auto* attribute = find_attribute(*element, preference.attribute);
      // The original had no such element, so it was added for this preference. Take off the
      // attribute first, then drop the element if nothing but its key remains; extra attributes or
      // content keep it in place.
      if (!TRY(locate(original_document, preference.path))) {
        if (attribute) text = remove_attribute(text, attribute->range);
        auto reparsed = TRY(document(text));
        auto again = TRY(locate(reparsed, preference.path));
        if (again && node_is_semantically_empty(*again) && carries_only_key(*again, preference.path.back())) {
          text = remove_element_preserving_layout(text, again->range().start, again->range().end);
        }
      } else if (attribute) {
        text = wanted ? replace_range(text, attribute->range.start, attribute->range.end, *wanted)
                      : remove_attribute(text, attribute->range);
      } else if (wanted) {
        text = TRY(insert_attribute(text, element->range().start, element->range().end, *wanted));
      }
    }
    // Containers wait until every preference is done because they can be shared. Both update
    // options sit in UpdatesConfigurable, which is not empty until the second option is gone.
    for (auto it = preferences.rbegin(); it != preferences.rend(); ++it) {
      // Runs from the innermost container outwards, since a parent becomes empty only after its
      // child is removed. Stopping at 1 keeps the unsigned length from wrapping; the Memory path
      // gives 3, 2, 1 and the Studio path starts at 0, so it is skipped.
      for (auto length = it->path.size() - 1; length >= 1; --length) {
        auto prefix = it->path.first(length);
        if (TRY(locate(original_document, prefix))) continue;
        auto parsed = TRY(document(text));
        auto element = TRY(locate(parsed, prefix));
        if (element && node_is_semantically_empty(*element) && carries_only_key(*element, prefix.back())) {
          text = remove_element_preserving_layout(text, element->range().start, element->range().end);
        }
      }
    }
    auto restored = TRY(document(text));
    // Compares source fragments, not values, so a restored attribute with different quotes or
    // letter case would fail here before anything is written.
    for (const auto& preference : preferences) {
      if (TRY(attribute_fragment(text, restored, preference)) !=
          TRY(attribute_fragment(original_source, original_document, preference))) {
        return std::unexpected(failure("could not verify exact original attribute restoration"));
      }
    }
    // A file that did not exist before is removed only if its root is now empty; settings added by
    // others in the meantime keep it alive.
    replacement = !original && node_is_semantically_empty(restored.root_element()) ? SettingsReplacement::remove()
                                                                                   : SettingsReplacement::write(text);
  }
  return validate_replacement_candidate(std::move(replacement), "restored background profile candidate");
}

Result<std::string> serialized(const State& state) {
  auto text = TRY(lightweight_ide::detail::pretty_json(kStateFields.write(state), false));
  return validate_rendered_candidate(std::move(text), kStateLimit, kStateLabel);
}

// No state file means no ownership and is not an error. A file that cannot be read back, or that
// belongs to another project or profile, is an error, so it is never mistaken for absence.
Result<std::optional<Loaded>> load(const LightweightIdeContext& context) {
  auto text = TRY(
      read_optional_bounded_confined_file(context.project_root, state_path(context), kStateLimit, true, kStateLabel));
  if (!text) return std::optional<Loaded>();
  auto state = kStateFields.read_document(*text);
  if (!state) return std::unexpected(failure("invalid restoration provenance"));
  if (state->schema_version != kStateSchema || state->project_root_id != context.project_root_id ||
      state->profile_config_id != context.profile_config_id) {
    return std::unexpected(failure("restoration provenance does not belong to this exact project and profile"));
  }
  // Recorded originals will be written back later, so they have to pass the same checks as live
  // files.
  for (auto file : kFiles) {
    if (const auto* original = stored_original(*state, file)) TRY(validate_raw(original->raw, preferences(file)));
  }
  // The raw bytes travel with the parsed state because the next compare_replace needs the exact
  // content it expects to find.
  return std::optional<Loaded>(Loaded{std::move(*state), std::move(*text)});
}

// Returns the text it wrote, which the caller passes as expected to the next replacement of the
// state file. An empty expected stands for no state file yet.
Result<std::string> persist(const LightweightIdeContext& context, const State& state,
                            std::optional<std::string_view> expected) {
  auto text = TRY(serialized(state));
  TRY(confined_fs::compare_replace(context.project_root, state_path(context), expected, std::string_view(text),
                                   kStateLimit, true, "persisting Lightweight IDE background provenance"));
  return text;
}

// Reads and validates all three files before returning, so one bad file stops the caller before it
// has written anything.
Result<Snapshot> read_snapshot(const LightweightIdeContext& context, bool probe) {
  auto paths = file_paths(context);
  Snapshot snapshot;
  for (auto file : kFiles) {
    auto& text = snapshot_text(snapshot, file);
    text = TRY(read_optional_bounded_confined_file(context.project_root, file_path(paths, file), kProfileFileLimit,
                                                   false, "background profile settings"));
  }
  for (auto file : kFiles) TRY(validate_raw(snapshot_text(snapshot, file), preferences(file)));
  if (snapshot.studio) {
    auto parsed = TRY(document(*snapshot.studio));
    snapshot.studio_update_supported = TRY(locate(parsed, kStudioPath)).has_value();
  }
  // An existing StudioSettings component already answers the question; the capability lookup runs
  // only without it and only when the caller asks.
  if (!snapshot.studio_update_supported && probe) {
    snapshot.studio_update_supported = TRY(background_capability::studio_update_capability(context));
  }
  return snapshot;
}

// Enables or restores in a fixed order: plan everything, save the state, edit the files, then
// close the transaction. Disabling without a state file changes nothing and returns the default
// status.
Result<ExtendedSettingsStatus> update(const LightweightIdeContext& context, bool enable, bool dry_run) {
  auto loaded = TRY(load(context));
  if (!enable && !loaded) return ExtendedSettingsStatus{};
  // Once the Studio original is recorded, or when disabling, the answer would not alter the plan,
  // so the lookup is skipped.
  bool probe = enable && (!loaded || !loaded->state.studio);
  auto snapshot = TRY(read_snapshot(context, probe));

  bool fresh = !loaded;
  // Taken from the phase as loaded, before the Studio branch below can set it back to prepared.
  bool incomplete = loaded && loaded->state.phase != Phase::applied;
  bool studio_added = false;
  bool changed = fresh;
  State state;
  if (loaded) {
    state = loaded->state;
  } else {
    state.project_root_id = context.project_root_id;
    state.profile_config_id = context.profile_config_id;
    state.memory.raw = snapshot.memory;
    state.updates.raw = snapshot.updates;
    if (snapshot.studio_update_supported) state.studio = OriginalFile{snapshot.studio};
  }
  // Studio support can appear after the first enable. Its current content becomes the original and
  // the phase returns to prepared, so the extended state is saved before the Studio file is
  // edited. The originals of the other two files stay as first recorded.
  if (enable && loaded && snapshot.studio_update_supported && !state.studio) {
    state.studio = OriginalFile{snapshot.studio};
    state.phase = Phase::prepared;
    studio_added = true;
    changed = true;
  }

  struct Planned {
    File file;
    SettingsReplacement replacement;
  };
  std::vector<Planned> plan;
  for (auto file : kFiles) {
    const auto* original = stored_original(state, file);
    if (original == nullptr) continue;
    // Unedited originals are acceptable only where an edit may still be outstanding: a first run,
    // an interrupted one, or a Studio file just added. For an applied state, each owned preference
    // must still be false.
    bool tolerant = fresh || incomplete || (studio_added && file == File::studio);
    const auto& current = snapshot_text(snapshot, file);
    TRY(verify_restorable(current, original->raw, preferences(file), tolerant));
    SettingsReplacement replacement;
    if (!enable) {
      replacement = TRY(restore_raw(current, original->raw, preferences(file), tolerant));
    } else if (!TRY(all_managed(current, preferences(file)))) {
      // Starts from the current text, not the recorded original, so settings changed since then
      // survive.
      replacement = SettingsReplacement::write(TRY(enabled_raw(current, preferences(file))));
    }
    if (replacement.kind != SettingsReplacement::Kind::keep) changed = true;
    plan.push_back({file, std::move(replacement)});
  }
  // Checks that the state can be serialized within its limit before any write, so a dry run
  // reports that failure too.
  TRY(serialized(state));
  if (dry_run) {
    return ExtendedSettingsStatus{enable ? State_::active : State_::not_enabled, !enable || changed, std::nullopt};
  }

  std::optional<std::string> expected = loaded ? std::optional<std::string>(loaded->bytes) : std::nullopt;
  if (!enable) {
    // Saved before any file is restored. If the run stops halfway, the next one sees a phase other
    // than applied and accepts a mix of restored and still managed files.
    state.phase = Phase::transient_applied;
    expected = TRY(persist(context, state, expected));
  } else if (state.phase != Phase::applied || changed) {
    // Enabling again with nothing to do skips this, so the state file is not rewritten.
    expected = TRY(persist(context, state, expected));
  }

  auto paths = file_paths(context);
  for (const auto& [file, replacement] : plan) {
    if (replacement.kind == SettingsReplacement::Kind::keep) continue;
    // Passes on the text the plan was computed from, with nothing for a file that was absent.
    const auto& read = snapshot_text(snapshot, file);
    TRY(apply_confined_replacement(context.project_root, file_path(paths, file),
                                   read ? std::optional<std::string_view>(*read) : std::nullopt, replacement,
                                   "updating Lightweight IDE background preferences"));
  }

  if (enable) {
    // Marked applied only after all planned files were written; a failure above returns early and
    // leaves the earlier phase on disk.
    if (state.phase != Phase::applied) {
      state.phase = Phase::applied;
      TRY(persist(context, state, expected));
      changed = true;
    }
    auto status = TRY(inspect(context));
    status.changed = changed;
    return status;
  }

  // Reads the files anew instead of relying on the plan. Only the owned fragments are compared,
  // because other settings may rightly differ from the original. On a mismatch the state file
  // remains, so the originals are not lost.
  auto after = TRY(read_snapshot(context, false));
  for (auto file : kFiles) {
    const auto* original = stored_original(state, file);
    if (original == nullptr) continue;
    for (const auto& preference : preferences(file)) {
      if (TRY(fragment_of(snapshot_text(after, file), preference)) != TRY(fragment_of(original->raw, preference))) {
        return std::unexpected(failure("restoration verification failed"));
      }
    }
  }
  // Comes last because this file holds the only recorded copy of the originals; once it is gone,
  // ownership has ended.
  TRY(confined_fs::compare_replace(context.project_root, state_path(context), expected, std::nullopt, kStateLimit, true,
                                   "removing restored Lightweight IDE background provenance"));
  return ExtendedSettingsStatus{State_::not_enabled, true, std::nullopt};
}

// Only reads. It collects every reason in one pass, so the detail can name several problems, and
// reports active only when there are none.
Result<ExtendedSettingsStatus> inspect(const LightweightIdeContext& context) {
  auto loaded = TRY(load(context));
  if (!loaded) return ExtendedSettingsStatus{};
  const auto& state = loaded->state;
  auto snapshot = TRY(read_snapshot(context, !state.studio));
  std::vector<std::string_view> reasons;
  if (state.phase != Phase::applied)
    reasons.emplace_back("background preferences transaction is recoverably incomplete");
  for (auto file : {File::memory, File::updates}) {
    for (const auto& preference : preferences(file)) {
      if (!TRY(is_managed(snapshot_text(snapshot, file), preference))) reasons.push_back(preference.label);
    }
  }
  const auto& studio = kStudioPreferences[0];
  // If Studio is owned, its check must be off. If it is not owned, the mere fact that Studio
  // supports the setting is a reason, since a further enable would have to add it.
  if (state.studio ? !TRY(is_managed(snapshot.studio, studio)) : snapshot.studio_update_supported) {
    reasons.push_back(studio.label);
  }
  if (reasons.empty()) return ExtendedSettingsStatus{State_::active, false, std::nullopt};
  return ExtendedSettingsStatus{State_::partially_active, false, fmt::format("{}", fmt::join(reasons, "; "))};
}

// Equal states stay as they are and different ones become partially active. For example, extended
// active with background not enabled gives partially active, with the reconciliation reason as
// detail.
ExtendedSettingsStatus combine(const ExtendedSettingsStatus& extended, const ExtendedSettingsStatus& background) {
  ExtendedSettingsStatus out;
  out.changed = extended.changed || background.changed;
  out.state = extended.state == background.state ? extended.state : State_::partially_active;
  std::vector<std::string_view> parts;
  if (extended.detail) parts.emplace_back(*extended.detail);
  if (background.detail) parts.emplace_back(*background.detail);
  if (extended.state != State_::not_enabled && background.state == State_::not_enabled) {
    parts.push_back(kReconciliationReason);
  }
  if (!parts.empty()) out.detail = fmt::format("{}", fmt::join(parts, "; "));
  return out;
}

// True as soon as a valid state file exists, whatever its phase, so an interrupted transaction
// still counts as owned. An invalid file gives an error, not false.
Result<bool> has_ownership(const LightweightIdeContext& context) { return TRY(load(context)).has_value(); }

}  // namespace velmora::lightweight_ide::background
