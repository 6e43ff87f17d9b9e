/*
 * Finds which local project in a JSON state file belongs to a given root folder. The functions
 * that take a path load the file through `readStateData`, which charges a shared budget, and pass
 * the text to their counterparts, which parse it afresh with `decodedState`. Matching comes in two
 * kinds: the catalog leaves out doubtful projects and accepts an enclosing root, while the exact
 * lookup wants the root itself and reports doubtful claims as ambiguous. Project roots are
 * compared in canonical form on both sides.
 */
#include "codex_routing/codex_local_project_state.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "codex_routing/codex_desktop_app.hpp"
#include "codex_routing/codex_file_access.hpp"
#include "codex_routing/codex_session_presentation.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace S = CodexSelectedLocalProjectState;
using Match = CodexSelectedLocalProjectMatch;

// The selection as stored; its type and id are judged later, in `selectedLocalProject`.
struct SelectedProject {
  std::string type;
  std::string projectID;
};
// Holds the file's values unchecked: `id` may differ from the key it is stored under, the name may
// be blank and the roots are not yet canonical.
struct LocalProject {
  std::string id;
  std::string name;
  std::vector<std::string> rootPaths;
};
struct State {
  std::optional<SelectedProject> selectedProject;
  std::map<std::string, LocalProject> localProjects;  // by the key they are stored under
};

// An absent key and a value of another type both give none.
std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing required key or a value of another type anywhere makes the whole file unusable.
std::optional<State> decodedState(std::string_view bytes) {
  // Repeated here because callers may pass text that did not come through `readStateData`.
  if (static_cast<std::int64_t>(bytes.size()) > S::maximumStateFileBytes) return std::nullopt;
  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  State state;
  // No selection, or a null one, is a valid state; a selection that is present but malformed
  // rejects the file.
  if (const auto selected = json.find("selected-project"); selected != json.end() && !selected->is_null()) {
    if (!selected->is_object()) return std::nullopt;
    auto type = stringAt(*selected, "type"), id = stringAt(*selected, "projectId");
    if (!type || !id) return std::nullopt;
    state.selectedProject = SelectedProject{std::move(*type), std::move(*id)};
  }
  const auto projects = json.find("local-projects");
  // An empty object passes, and then a root counts as missing rather than unavailable.
  if (projects == json.end() || !projects->is_object()) return std::nullopt;
  for (const auto& [key, value] : projects->items()) {
    if (!value.is_object()) return std::nullopt;
    auto id = stringAt(value, "id"), name = stringAt(value, "name");
    const auto roots = value.find("rootPaths");
    if (!id || !name || roots == value.end() || !roots->is_array()) return std::nullopt;
    LocalProject project{std::move(*id), std::move(*name), {}};
    for (const auto& root : *roots) {
      // One root that is not a string rejects the file, whereas an empty list is kept and simply
      // matches nothing.
      if (!root.is_string()) return std::nullopt;
      project.rootPaths.push_back(root.get<std::string>());
    }
    state.localProjects.emplace(key, std::move(project));
  }
  return state;
}

bool hasName(const LocalProject& project) { return !text::trim(project.name).empty(); }

std::optional<std::string> canonical(std::string_view path) {
  return CodexSessionPresentation::canonicalProjectPathForMatching(path);
}

// Works in two passes, because a root shared by several projects is known only once all are
// grouped. If A and B both claim /w/app, that root is left out, while C at /w/lib stays. The
// grouped pointers refer to nodes of the state's map, which does not change meanwhile.
std::optional<CodexLocalProjectCatalog> catalogOf(const State& state) {
  std::map<std::string, std::vector<const std::pair<const std::string, LocalProject>*>> byRoot;
  for (const auto& item : state.localProjects) {
    const auto& [key, project] = item;
    // Projects with several roots are left out of the catalog; only the exact lookup considers
    // them.
    if (key != project.id || !hasName(project) || project.rootPaths.size() != 1) continue;
    if (const auto root = canonical(project.rootPaths.front())) byRoot[*root].push_back(&item);
  }
  CodexLocalProjectCatalog catalog;
  for (const auto& [root, claimants] : byRoot)
    if (claimants.size() == 1)
      catalog.matchesByCanonicalRoot.emplace(root, Match{claimants.front()->second.id, claimants.front()->second.name, root});
  // A readable file with no usable project gives none, just as an unreadable one does.
  if (catalog.matchesByCanonicalRoot.empty()) return std::nullopt;
  return catalog;
}

struct ExactProjectLookup {
  std::optional<Match> match;
  bool isAmbiguous = false;
};

// Looks at every project that lists the root among its own and accepts the claim only when there
// is one and it is clean. Projects that do not list the root are passed over, even when their
// entries are inconsistent.
ExactProjectLookup exactProjectLookup(const State& state, const std::string& expectedRoot) {
  std::optional<Match> found;
  for (const auto& [key, project] : state.localProjects) {
    std::vector<std::optional<std::string>> roots;
    for (const auto& root : project.rootPaths) roots.push_back(canonical(root));
    // A root without a canonical form is an empty optional, which never equals a string.
    if (std::none_of(roots.begin(), roots.end(), [&](const auto& root) { return root == expectedRoot; })) continue;
    std::set<std::string> distinct;
    // Clean means that key and id agree, the name is not blank, and each root has a canonical form
    // that no other root of the project shares; the insert reports false for a repeat.
    const bool clean = key == project.id && hasName(project) &&
                       std::all_of(roots.begin(), roots.end(),
                                   [&](const auto& root) { return root && distinct.insert(*root).second; });
    // A second claimant or an unclean one ends the search. With A at /w and B at /w and /x, the
    // root /w is ambiguous here but /x gives B; the catalog would give A for /w, since it ignores
    // B.
    if (!clean || found) return {std::nullopt, true};
    found = Match{project.id, project.name, expectedRoot};
  }
  return {found, false};
}

// The pointer refers into `state` and is valid only as long as that object lives. A selection of
// another type, or one with an empty id, counts as none.
const SelectedProject* selectedLocalProject(const State& state) {
  if (!state.selectedProject || state.selectedProject->type != "local" || state.selectedProject->projectID.empty())
    return nullptr;
  return &*state.selectedProject;
}

std::optional<std::string> readStateData(const std::string& stateURL, CodexLocalProjectStateReadBudget& budget) {
  if (stateURL.empty() || stateURL.ends_with("/") || ::access(stateURL.c_str(), R_OK) != 0) return std::nullopt;
  // Links are followed here, unlike for the ownership marker of an isolated profile.
  auto file = CodexReadableFile::open(stateURL);
  if (!file) return std::nullopt;
  const auto length = file->size();
  if (length > static_cast<std::uint64_t>(S::maximumStateFileBytes)) return std::nullopt;
  // Charged before reading, and not given back when the read then fails.
  if (!budget.charge(static_cast<std::int64_t>(length))) return std::nullopt;
  // The extra byte exposes a file that grew after its size was taken: it no longer matches
  // `length`, and neither does one that shrank.
  auto bytes = file->read(0, length + 1);
  if (!bytes || bytes->size() != length) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::int64_t CodexLocalProjectStateReadBudget::remainingBytes() const {
  // The figure may be out of date once the lock is released, so spending is decided by `charge`,
  // not by a test of this value.
  std::lock_guard guard(lock_);
  return remainingBytes_;
}

bool CodexLocalProjectStateReadBudget::charge(std::int64_t bytes) {
  // Test and subtraction share one lock, so two threads cannot spend the same bytes. With 100
  // left, a charge of 70 passes and a second one of 70 fails without taking anything, so a later
  // charge of 30 still fits.
  std::lock_guard guard(lock_);
  if (remainingBytes_ < bytes) return false;
  remainingBytes_ -= bytes;
  return true;
}

// An exact root wins; otherwise the longest enclosing one does. With /w and /w/app in the catalog,
// /w/app/src gives /w/app, while /w/apple gives /w, because the added slash keeps /w/app from
// matching half a name.
std::optional<Match> CodexLocalProjectCatalog::match(std::string_view expectedProjectRoot) const {
  const auto root = canonical(expectedProjectRoot);
  if (!root) return std::nullopt;
  if (const auto it = matchesByCanonicalRoot.find(*root); it != matchesByCanonicalRoot.end()) return it->second;
  const Match* best = nullptr;
  for (const auto& [candidate, match] : matchesByCanonicalRoot) {
    // The root folder needs its own case: "/" with a slash added is "//", which does not begin an
    // ordinary path.
    const bool encloses = candidate == "/" || root->starts_with(candidate + "/");
    // Enclosing roots are all prefixes of one path, so no two have the same length and the choice
    // does not depend on map order.
    if (encloses && (!best || candidate.size() > best->canonicalRoot.size())) best = &match;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string S::defaultStateURL() {
  return CodexDesktopApp::defaultDirectoryURL() + "/" + CodexDesktopApp::globalStateFileName;
}

std::optional<CodexLocalProjectCatalog> S::catalog(std::string_view in) {
  const auto state = decodedState(in);
  if (!state) return std::nullopt;
  return catalogOf(*state);
}

std::optional<Match> S::match(std::string_view in, std::string_view expectedProjectRoot) {
  // Checked first so that an unusable root does not cost a parse of the whole state.
  if (!canonical(expectedProjectRoot)) return std::nullopt;
  const auto state = decodedState(in);
  if (!state) return std::nullopt;
  const auto projects = catalogOf(*state);
  if (!projects) return std::nullopt;
  auto found = projects->match(expectedProjectRoot);
  const auto* selected = selectedLocalProject(*state);
  // The nearest project is chosen before the selection is compared. With /w selected and /w/app
  // also in the catalog, /w/app/src gives none and does not fall back to /w.
  if (!found || !selected || selected->projectID != found->projectID) return std::nullopt;
  return found;
}

std::optional<Match> S::exactSelectedMatch(std::string_view in, std::string_view expectedProjectRoot) {
  const auto root = canonical(expectedProjectRoot);
  if (!root) return std::nullopt;
  const auto state = decodedState(in);
  if (!state) return std::nullopt;
  const auto* selected = selectedLocalProject(*state);
  if (!selected) return std::nullopt;
  auto lookup = exactProjectLookup(*state, *root);
  // The selection does not settle an ambiguity: when two projects list the root, the result is
  // none even if one of them is selected.
  if (lookup.isAmbiguous || !lookup.match || lookup.match->projectID != selected->projectID) return std::nullopt;
  return lookup.match;
}

// The selection plays no part here. `missing` is a definite answer, given only for a decoded state
// in which no project lists the root; one that merely encloses it does not count. Whatever leaves
// the question open gives `unavailable`.
CodexProjectRegistrationState S::projectRegistrationState(std::string_view in, std::string_view expectedProjectRoot) {
  const auto root = canonical(expectedProjectRoot);
  if (!root) return CodexProjectRegistrationState::unavailable;
  const auto state = decodedState(in);
  if (!state) return CodexProjectRegistrationState::unavailable;
  const auto lookup = exactProjectLookup(*state, *root);
  if (lookup.isAmbiguous) return CodexProjectRegistrationState::unavailable;
  return lookup.match ? CodexProjectRegistrationState::registered : CodexProjectRegistrationState::missing;
}

std::optional<Match> S::readMatch(std::string_view expectedProjectRoot, const std::string& stateURL,
                                  CodexLocalProjectStateReadBudget& readBudget) {
  // Each such call charges the full file length again: three calls on a file of 1000 bytes cost
  // 3000.
  const auto bytes = readStateData(stateURL, readBudget);
  if (!bytes) return std::nullopt;
  return match(*bytes, expectedProjectRoot);
}

std::optional<Match> S::readExactSelectedMatch(std::string_view expectedProjectRoot, const std::string& stateURL,
                                               CodexLocalProjectStateReadBudget& readBudget) {
  const auto bytes = readStateData(stateURL, readBudget);
  if (!bytes) return std::nullopt;
  return exactSelectedMatch(*bytes, expectedProjectRoot);
}

// One charge yields a catalog that can be asked about many roots, without regard to the selection.
std::optional<CodexLocalProjectCatalog> S::readCatalog(const std::string& stateURL,
                                                       CodexLocalProjectStateReadBudget& readBudget) {
  const auto bytes = readStateData(stateURL, readBudget);
  if (!bytes) return std::nullopt;
  return catalog(*bytes);
}

CodexProjectRegistrationState S::readProjectRegistrationState(std::string_view expectedProjectRoot,
                                                              const std::string& stateURL,
                                                              CodexLocalProjectStateReadBudget& readBudget) {
  const auto bytes = readStateData(stateURL, readBudget);
  // A used-up budget or failed read must not look like `missing`, which would claim that the
  // project is not registered.
  if (!bytes) return CodexProjectRegistrationState::unavailable;
  return projectRegistrationState(*bytes, expectedProjectRoot);
}

}  // namespace velmora::mac
