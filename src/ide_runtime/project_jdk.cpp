/*
 * Gathers one project's Java and IDE evidence by laying what .idea/misc.xml, the JDK tables and
 * the Studio profile say over a process-wide inventory of installed runtimes.
 * discover_project_runtime copies that inventory, resolves the project SDK against the copy, which
 * may append one runtime, then sorts the runtimes and lets select_ide choose an installation or
 * add a warning saying why it chose none. The shared inventory is written once per set of roots
 * and handed out by value, so a project's additions do not reach other projects. Requirement
 * inference reads the same misc.xml attributes but does not touch the inventory.
 */
#include "ide_runtime/project_jdk.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "json/decode.hpp"
#include "json/fields.hpp"
#include "paths/display.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "rt/synchronized.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {
namespace {

// Limits only the appending of the SDK's own home. An inventory that already holds 128 or more
// entries is kept whole; the SDK then still gets its executable and version, but no
// matched_runtime_id.
constexpr std::size_t kMaxRuntimeCandidates = 128;

// clang-format off
constexpr auto kProjectJdkFields = json::record<ProjectJdk>("struct ProjectJdk",
    json::defaulted("id", &ProjectJdk::id),
    json::defaulted("name", &ProjectJdk::name),
    json::optional("kind", &ProjectJdk::kind),
    json::optional("home_path", &ProjectJdk::home_path),
    json::optional("java_executable", &ProjectJdk::java_executable),
    json::optional("version", &ProjectJdk::version),
    json::defaulted("source", &ProjectJdk::source),
    json::optional("table_source", &ProjectJdk::table_source),
    json::optional("matched_runtime_id", &ProjectJdk::matched_runtime_id));
// clang-format on

// The trimmed attribute of the first ProjectRootManager component of .idea/misc.xml.
std::optional<std::string> read_project_root_manager_attribute(const std::filesystem::path& project_root,
                                                               std::string_view attribute) {
  auto read = selection_text::read(project_root / ".idea" / "misc.xml");
  if (!read) return std::nullopt;
  const auto* text_value = read->text();
  if (text_value == nullptr) return std::nullopt;
  const auto document = xml_metadata::parse(*text_value);
  if (!document) return std::nullopt;
  for (auto node : document->root().descendants()) {
    if (!node.has_local_name("component") || node.attribute("name") != "ProjectRootManager") continue;
    const auto value = text::trim(node.attribute(attribute).value_or(""));
    // A blank attribute ends the search: if the first ProjectRootManager has a blank name and a
    // second one has a real name, the result is still absent.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

bool names_jetbrains_runtime(const std::optional<std::string>& text_value) {
  return text_value && infer_runtime_kind(*text_value) == RuntimeCandidateKind::Jbr;
}

// --- The process-wide inventory, once per distinct set of roots ---

struct InventorySlot {
  // Guards discovery, which is written only inside call_once. A thread that has returned from
  // call_once can therefore read it without a lock.
  std::once_flag once;
  GlobalRuntimeDiscovery discovery;
};

// The key must tell apart any two sets of roots that could give different inventories. A NUL ends
// each path and label, and \x01 ends each list even when it is empty, so moving a root between
// lists changes the key: a lone JVM root /a labelled x gives \x01 \x01 /a NUL x NUL \x01 \x01
// \x01. A new list in RuntimeDiscoveryRoots has to be added here, or different sets would share
// one slot.
std::string roots_key(const RuntimeDiscoveryRoots& roots) {
  std::string key;
  const auto add_list = [&](const std::vector<RuntimeDiscoveryRoot>& list) {
    for (const auto& root : list) {
      key += root.path.native();
      key.push_back('\0');
      key += root.label;
      key.push_back('\0');
    }
    key.push_back('\x01');
  };
  add_list(roots.application_roots);
  add_list(roots.toolbox_roots);
  add_list(roots.jvm_roots);
  add_list(roots.jdk_roots);
  add_list(roots.portable_roots);
  return key;
}

// A copy of the inventory of these roots, computed on first use and kept for the life of the
// process. A caller that arrives while another computes it waits for that result.
GlobalRuntimeDiscovery shared_global_discovery(const RuntimeDiscoveryRoots& roots) {
  static rt::Synchronized<std::map<std::string, std::shared_ptr<InventorySlot>>> slots;
  // The map is locked only while the slot is found or created. The returned shared_ptr keeps the
  // slot usable after the lock is released.
  auto slot = slots.with_even_if_poisoned([&](auto& map) {
    auto& entry = map[roots_key(roots)];
    if (!entry) entry = std::make_shared<InventorySlot>();
    return entry;
  });
  // Runs outside the map lock, so a slow scan of one set of roots does not hold up callers with
  // another. If the discovery throws, the flag stays unset and the next caller tries again.
  std::call_once(slot->once, [&] { slot->discovery = discover_global_runtime(roots); });
  return slot->discovery;
}

// --- The project SDK ---

const RuntimeCandidate* first_with_key(const std::vector<RuntimeCandidate>& runtimes, const std::string& key) {
  // The returned pointer points into the vector and is valid only until the vector grows, so
  // callers copy what they need at once.
  for (const auto& runtime : runtimes) {
    if (path_key(runtime.home_path) == key) return &runtime;
  }
  return nullptr;
}

// Leaves home_path to the caller: a match by home keeps the JDK table's path, while a match by
// name takes the runtime's.
void take_runtime(ProjectJdk& jdk, const RuntimeCandidate& runtime) {
  jdk.java_executable = runtime.java_executable;
  jdk.version = runtime.version;
  jdk.matched_runtime_id = runtime.id;
}

// Tries three sources in turn: the home from the JDK table probed as a runtime, an inventory entry
// with that same home, then an inventory entry with the SDK's name. home_keys must already hold
// the key of each entry in evidence.runtime_candidates, or a known home would be listed twice.
// Besides returning the SDK, it may add warnings and one runtime to evidence.
ProjectJdk project_sdk_evidence(const std::filesystem::path& project_root, const std::string& name,
                                ProjectRuntimeEvidence& evidence, std::set<std::string>& home_keys) {
  ProjectJdk jdk;
  jdk.id = fmt::format("project_jdk:{}", name);
  jdk.name = name;
  jdk.source = paths::display(project_root / ".idea" / "misc.xml");
  jdk.kind = read_project_jdk_kind(project_root);

  {
    LiveInputs inputs = LiveInputs::create(project_root);
    auto table_home = java_selection::project_jdk_home(inputs, name, evidence.warnings);
    // A failed lookup and a table without this name are treated alike: home_path stays absent,
    // which leads to the match by name below.
    if (table_home && *table_home) {
      jdk.home_path = paths::display((*table_home)->first);
      jdk.table_source = paths::display((*table_home)->second);
    }
  }

  auto& runtimes = evidence.runtime_candidates;
  bool match_by_name = !jdk.home_path;
  if (jdk.home_path) {
    const std::filesystem::path no_project;
    LiveInputs inputs = LiveInputs::create(no_project);
    auto record = runtime_inventory::from_home(inputs, *jdk.home_path, RuntimeCandidateKind::Jdk, "project_jdk_table");
    if (record && *record) {
      auto& runtime = **record;
      jdk.java_executable = runtime.java_executable;
      jdk.version = runtime.version;
      const auto key = path_key(runtime.home_path);
      // A failed insert means the inventory already lists this home. The SDK is then linked to the
      // existing entry's id and the list does not grow.
      if (!home_keys.insert(key).second) {
        if (const auto* known = first_with_key(runtimes, key)) jdk.matched_runtime_id = known->id;
      } else if (runtimes.size() < kMaxRuntimeCandidates) {
        // The id has to be copied before the record is moved into the list. With 127 entries this
        // append makes 128; with 128 it is skipped.
        jdk.matched_runtime_id = runtime.id;
        runtimes.push_back(std::move(runtime));
      }
    } else {
      // The home did not probe as a runtime, but the inventory may still know it, so the paths are
      // compared before falling back to the name.
      const auto same = std::find_if(runtimes.begin(), runtimes.end(), [&](const RuntimeCandidate& runtime) {
        return same_path(runtime.home_path, *jdk.home_path);
      });
      if (same != runtimes.end()) {
        take_runtime(jdk, *same);
      } else {
        // If the name matches too, the runtime's home replaces the table's, while table_source
        // keeps naming the table. If it does not, the table's home is reported without an
        // executable or version.
        match_by_name = true;
      }
    }
  }
  if (match_by_name) {
    // The whole name must match, ignoring ASCII case. The first hit in inventory order wins,
    // because sorting happens only after this function returns.
    const auto named = std::find_if(runtimes.begin(), runtimes.end(), [&](const RuntimeCandidate& runtime) {
      return text::ascii_iequals(runtime.name, name);
    });
    if (named != runtimes.end()) {
      jdk.home_path = named->home_path;
      take_runtime(jdk, *named);
    }
  }
  return jdk;
}

// --- The IDE installation ---

void select_ide(ProjectRuntimeEvidence& evidence, const std::vector<IdeInstallation>& installed,
                const StudioProfileDefaults& profile) {
  // Compatibility hints outrank IDEA_HOME: when there are any, an installation must match them
  // wherever it comes from. Without hints only a valid IDEA_HOME is accepted, and the installed
  // list is not consulted. Each path that leaves ide_installation empty adds at least one warning.
  const auto& hints = profile.intellij_compatibility_hints;
  auto& warnings = evidence.warnings;
  if (!hints.empty()) {
    const auto summary = intellij_compatibility_summary(hints);
    if (profile.idea_home_app_path) {
      auto validated = validate_ide_app(*profile.idea_home_app_path);
      if (!validated) {
        // Not final: the installed applications are still searched, so this warning can appear
        // beside a successful selection.
        warnings.push_back(fmt::format("project IDEA_HOME `{}` was not usable: {}",
                                       paths::display(*profile.idea_home_app_path), validated.error().text()));
      } else if (ide_matches_intellij_compatibility(*validated, hints)) {
        // A compatible IDEA_HOME settles the choice even where several installed applications
        // would match as well.
        evidence.ide_installation = std::move(*validated);
        return;
      } else {
        warnings.push_back(fmt::format("project IDEA_HOME `{}` does not match Studio compatibility metadata: {}",
                                       validated->app_path, summary));
      }
    }
    std::vector<const IdeInstallation*> matching;
    for (const auto& installation : installed) {
      if (ide_matches_intellij_compatibility(installation, hints)) matching.push_back(&installation);
    }
    // Only a single match counts as evidence. With two, the warning reports 2 candidates and
    // nothing is selected, so the result does not depend on scan order.
    if (matching.size() == 1) {
      evidence.ide_installation = *matching.front();
    } else if (matching.empty()) {
      warnings.push_back(fmt::format(
          "no verified installed IntelliJ IDEA matches project Studio compatibility metadata ({})", summary));
    } else {
      warnings.push_back(
          fmt::format("project Studio compatibility metadata matches {} installed IntelliJ IDEA candidates; refusing "
                      "to choose one by enumeration order ({})",
                      matching.size(), summary));
    }
    // Returning here keeps an IDEA_HOME that was just rejected as incompatible from being accepted
    // by the branch below, which does not look at hints.
    return;
  }
  if (profile.idea_home_app_path) {
    auto validated = validate_ide_app(*profile.idea_home_app_path);
    if (validated) {
      evidence.ide_installation = std::move(*validated);
      return;
    }
    warnings.push_back(fmt::format("project IDEA_HOME `{}` was not usable: {}",
                                   paths::display(*profile.idea_home_app_path), validated.error().text()));
  }
  warnings.push_back(
      "no project IDEA_HOME or Studio compatibility metadata was found; not selecting a default IntelliJ IDEA "
      "installation");
}

// Puts JDKs before JetBrains runtimes, then orders by lowercased name and home: a JDK named Zulu
// comes before a JetBrains runtime named Alpha. Entries with equal keys keep their inventory
// order.
void sort_runtimes(std::vector<RuntimeCandidate>& runtimes) {
  const auto sort_key = [](const RuntimeCandidate& runtime) {
    return std::tuple{runtime.kind == RuntimeCandidateKind::Jdk ? 0 : 1, text::unicode_lower(runtime.name),
                      text::unicode_lower(runtime.home_path)};
  };
  std::stable_sort(runtimes.begin(), runtimes.end(),
                   [&](const RuntimeCandidate& a, const RuntimeCandidate& b) { return sort_key(a) < sort_key(b); });
}

}  // namespace

// nlohmann finds this overload by argument-dependent lookup, so it must stay in ProjectJdk's
// namespace with this signature.
void to_json(nlohmann::ordered_json& out, const ProjectJdk& jdk) { out = kProjectJdkFields.write(jdk); }

Result<ProjectJdk> read_project_jdk(const json::Value& value) { return kProjectJdkFields.read(value); }

Result<ProjectJdk> read_project_jdk(std::string_view json_text) { return kProjectJdkFields.read_document(json_text); }

std::optional<std::string> read_project_jdk_name(const std::filesystem::path& project_root) {
  return read_project_root_manager_attribute(project_root, "project-jdk-name");
}

std::optional<std::string> read_project_jdk_kind(const std::filesystem::path& project_root) {
  return read_project_root_manager_attribute(project_root, "project-jdk-type");
}

std::optional<JavaRuntimeRequirement> infer_java_runtime_requirement(const std::filesystem::path& project_root,
                                                                     const project::IdeaRunConfiguration* application,
                                                                     const StudioProfileDefaults* profile) {
  if (application != nullptr && application->alternative_jre_path_enabled && application->alternative_jre_path) {
    const auto& reference = *application->alternative_jre_path;
    // A reference that yields no feature version does not end the inference; the SDK name is tried
    // next.
    if (auto feature = infer_java_feature_version_from_runtime_reference(reference)) {
      return JavaRuntimeRequirement{*feature, infer_runtime_kind(reference) == RuntimeCandidateKind::Jbr};
    }
  }
  if (const auto name = read_project_jdk_name(project_root)) {
    if (auto feature = infer_java_feature_version_from_runtime_reference(*name)) {
      // Either the SDK's type or its name is enough to ask for a JetBrains runtime. A name that
      // yields 17 with a JetBrains type gives {17, true}.
      const bool jbr = names_jetbrains_runtime(read_project_jdk_kind(project_root)) ||
                       infer_runtime_kind(*name) == RuntimeCandidateKind::Jbr;
      return JavaRuntimeRequirement{*feature, jbr};
    }
  }
  if (profile != nullptr && profile->java_runtime_requirement) {
    auto requirement = *profile->java_runtime_requirement;
    // The SDK type can only raise the flag on this copy, not clear it: a profile's {17, false}
    // becomes {17, true}, and {17, true} stays as it is whatever the type says.
    if (names_jetbrains_runtime(read_project_jdk_kind(project_root))) requirement.jetbrains_runtime = true;
    return requirement;
  }
  return std::nullopt;
}

std::optional<RuntimeCandidate> find_runtime_candidate_for_requirement(const JavaRuntimeRequirement& requirement) {
  // Bypasses the shared inventory, so a runtime installed since the process started can be found,
  // at the cost of a full discovery per call.
  const auto discovery = discover_global_runtime(RuntimeDiscoveryRoots::default_macos());
  for (const auto& runtime : discovery.runtime_candidates) {
    // The flag demands a JetBrains runtime but does not exclude one: {17, false} also accepts a
    // JetBrains 17. The feature version must be equal, so a 21 does not satisfy 17.
    if (requirement.jetbrains_runtime && runtime.kind != RuntimeCandidateKind::Jbr) continue;
    if (!runtime.version) continue;
    if (infer_java_feature_version(*runtime.version) == requirement.feature_version) return runtime;
  }
  return std::nullopt;
}

bool project_jdk_name_matches_java_home(const std::filesystem::path& project_root, std::string_view sdk_name,
                                        const std::filesystem::path& java_home) {
  LiveInputs inputs = LiveInputs::create(project_root);
  // Receives the lookup's warnings, which are dropped because this check reports only yes or no.
  std::vector<std::string> scratch;
  auto table_home = java_selection::project_jdk_home(inputs, sdk_name, scratch);
  if (!table_home || !*table_home) return false;
  return same_path(paths::display((*table_home)->first), paths::display(java_home));
}

ProjectRuntimeEvidence discover_project_runtime(const std::filesystem::path& project_root) {
  const auto global = shared_global_discovery(RuntimeDiscoveryRoots::default_macos());
  ProjectRuntimeEvidence evidence;
  evidence.runtime_candidates = global.runtime_candidates;
  evidence.warnings = global.warnings;
  std::set<std::string> home_keys;
  // The keys must be complete before the SDK is resolved, since they decide whether its home is a
  // new runtime or a known one.
  for (const auto& runtime : evidence.runtime_candidates) home_keys.insert(path_key(runtime.home_path));

  if (const auto name = read_project_jdk_name(project_root)) {
    evidence.project_jdk = project_sdk_evidence(project_root, *name, evidence, home_keys);
  }
  // Sorting waits until the SDK may have added its runtime. matched_runtime_id is an id, not a
  // position, so it stays correct when entries move.
  sort_runtimes(evidence.runtime_candidates);
  const auto profile = resolve_studio_profile_defaults(project_root);
  select_ide(evidence, global.ide_installations, profile);
  return evidence;
}

}  // namespace velmora::ide_runtime
