// The known roots, the bounded walk over them and the retention of runtime homes.

#include "ide_runtime/runtime_inventory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "paths/display.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide_runtime {

namespace {

// Builds the runtime inventory in one fixed pass. Walk collects IDE bundles from the application
// roots and then the Toolbox trees, sorts them, and offers each one's bundled runtime and then the
// separately installed runtimes to a shared Candidates object. Candidates lets the first record
// for a home win and enforces the limit on homes, so the order of the steps decides which source a
// home is recorded under. discover keeps the full records, while select runs the same pass but
// keeps just the best accepted runtime. A failed step ends the walk, and discover_global_runtime
// turns that failure into a warning.
constexpr std::size_t kToolboxMaxDepth = 8;
// Counted per Toolbox root, since the counter restarts for each one. Entries popped but skipped as
// too deep or not real directories do not count.
constexpr std::size_t kToolboxMaxExpanded = 2000;

bool is_real_directory(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string lower(std::string_view value) { return text::unicode_lower(value); }

// The order of runtimes: Jdk before Jbr, then lower-case name, then lower-case home.
auto runtime_order_key(const RuntimeCandidate& runtime) {
  // Tuples compare left to right, so the kind outweighs the name: a Jdk named "b" gives (0, "b",
  // ...) and sorts before a Jbr named "a" with (1, "a", ...).
  return std::make_tuple(runtime.kind == RuntimeCandidateKind::Jdk ? 0 : 1, lower(runtime.name),
                         lower(runtime.home_path));
}

}  // namespace

RuntimeDiscoveryRoots RuntimeDiscoveryRoots::from_home(const std::optional<std::filesystem::path>& home) {
  RuntimeDiscoveryRoots roots;
  roots.application_roots.push_back({"/Applications", "applications"});
  if (home) {
    roots.application_roots.push_back({*home / "Applications", "home_applications"});
    roots.toolbox_roots.push_back(
        {*home / "Library" / "Application Support" / "JetBrains" / "Toolbox" / "apps", "jetbrains_toolbox"});
  }
  roots.jvm_roots.push_back({"/Library/Java/JavaVirtualMachines", "java_virtual_machines"});
  roots.jvm_roots.push_back({std::filesystem::path(kSystemJvmRoot), std::string(kSystemJvmLabel)});
  if (home) {
    roots.jvm_roots.push_back({*home / "Library" / "Java" / "JavaVirtualMachines", "user_java_virtual_machines"});
    roots.jdk_roots.push_back({*home / ".jdks", "user_jdks"});
  }
  // The fallback is a relative path, so it is resolved against the working directory of the
  // process.
  const auto portable = portable_toolchain_install_root_for_home(home);
  roots.portable_roots.push_back(
      {portable ? *portable : std::filesystem::path(".velmora/portable-toolchains"), "portable_toolchains"});
  return roots;
}

RuntimeDiscoveryRoots RuntimeDiscoveryRoots::default_macos() { return from_home(LiveInputs::home_from_environment()); }

namespace retention {

Candidates Candidates::keep_all() { return Candidates(); }

// The predicate counts as set even if the std::function is empty, so callers must pass one that
// can be called.
Candidates Candidates::best(Predicate predicate) {
  Candidates candidates;
  candidates.predicate_ = std::move(predicate);
  return candidates;
}

std::optional<std::string> Candidates::push(RuntimeCandidate candidate) {
  std::string key = path_key(candidate.home_path);
  if (const auto known = home_keys_.find(key); known != home_keys_.end()) return known->second;
  // A refused home is stored with no id and leaves the count alone. With 128 homes retained, the
  // 129th distinct home gets nothing, and so does every later push of that same home.
  if (retained_count_ >= kMaxRetainedHomes) {
    home_keys_.emplace(std::move(key), std::nullopt);
    return std::nullopt;
  }
  ++retained_count_;
  // Copied before the candidate is moved away, because the id is both stored under the home and
  // returned.
  std::string id = candidate.id;
  home_keys_.emplace(std::move(key), id);
  // The home has been counted by now, whatever the predicate says. Both forms therefore reach the
  // limit at the same home, and select considers the same homes as discover.
  if (!predicate_) {
    retained_.push_back(std::move(candidate));
  } else if ((*predicate_)(candidate) && (!best_ || runtime_order_key(candidate) < runtime_order_key(*best_))) {
    best_ = std::move(candidate);
  }
  return id;
}

}  // namespace retention

namespace runtime_inventory {

std::vector<std::filesystem::path> sorted_children(const LiveInputs& inputs, const std::filesystem::path& directory,
                                                   bool directories, std::vector<std::string>* warnings) {
  auto listed = inputs.children(directory);
  if (!listed) {
    // from_home lists roots without checking that they exist, so a missing directory is an
    // ordinary case and stays silent.
    if (directories && warnings != nullptr && listed.error().kind != IoKind::not_found) {
      warnings->push_back(
          fmt::format("skipped unreadable runtime directory {}: {}", paths::display(directory), listed.error().text()));
    }
    return {};
  }
  std::vector<std::pair<std::string, std::filesystem::path>> kept;
  for (auto& entry : *listed) {
    struct stat status {};
    // An entry that disappears between the listing and this call is dropped without a warning.
    if (::lstat(entry.c_str(), &status) != 0) continue;
    // File mode: a regular file that is not itself a link (lstat says both at once).
    const bool keep = directories ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    // std::move is just a cast here. The path is emptied inside emplace_back, after the key has
    // been computed, so the order of the arguments does not matter.
    if (keep) kept.emplace_back(lower(paths::display(entry)), std::move(entry));
  }
  // Names that differ only in case have equal keys and keep the order of the listing.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> out;
  out.reserve(kept.size());
  for (auto& [key, path] : kept) out.push_back(std::move(path));
  return out;
}

namespace {

// One walk over the roots; `Ide` is what is kept of each recognised IDE.
template <class Ide>
struct Walk {
  LiveInputs& inputs;
  const RuntimeDiscoveryRoots& roots;
  retention::Candidates& candidates;
  std::vector<std::string>* warnings;  // null: discarded
  std::vector<Ide> ides;
  // Path keys in order of discovery. sort_ides reorders `ides` alone, so the indexes of the two
  // vectors do not correspond afterwards.
  std::vector<std::string> ide_keys;

  // Later steps read the name for sorting and app_path for the bundled runtime, so both forms of
  // Ide must keep these two.
  static Ide reduce(IdeInstallation ide) {
    if constexpr (std::is_same_v<Ide, IdeInstallation>) {
      return ide;
    } else {
      return retention::SelectedRuntimeIde{std::move(ide.name), std::move(ide.app_path)};
    }
  }

  bool full() const { return ides.size() >= kMaxInventoryIdes; }

  // An unrecognised bundle or a repeated path is success with nothing added; an error from
  // recognition ends the whole walk.
  Status add_ide(const std::filesystem::path& app, std::string_view label) {
    auto ide = TRY(ide_from_app(inputs, app, label));
    if (!ide) return ok();
    std::string key = path_key(ide->app_path);
    if (std::find(ide_keys.begin(), ide_keys.end(), key) != ide_keys.end()) return ok();
    ide_keys.push_back(std::move(key));
    ides.push_back(reduce(std::move(*ide)));
    return ok();
  }

  Status application_ides() {
    for (const auto& root : roots.application_roots) {
      for (const auto& child : sorted_children(inputs, root.path, true, warnings)) {
        if (full()) return ok();
        TRY(add_ide(child, root.label));
      }
    }
    return ok();
  }

  Status toolbox_ides() {
    for (const auto& root : roots.toolbox_roots) {
      std::vector<std::pair<std::filesystem::path, std::size_t>> stack{{root.path, 0}};
      std::size_t expanded = 0;
      while (!stack.empty() && !full() && expanded < kToolboxMaxExpanded) {
        auto [directory, depth] = std::move(stack.back());
        stack.pop_back();
        // lstat does not follow links, so a Toolbox root that is itself a symbolic link is
        // skipped.
        if (depth > kToolboxMaxDepth || !is_real_directory(directory)) continue;
        ++expanded;
        auto children = sorted_children(inputs, directory, true, warnings);
        // Pushed in descending order, so children are expanded in ascending order.
        for (auto child = children.rbegin(); child != children.rend() && !full(); ++child) {
          if (app_bundle(*child)) {
            TRY(add_ide(*child, root.label));
          } else if (depth < kToolboxMaxDepth) {
            // A directory at depth 8 is still listed and its bundles are added, but its plain
            // subdirectories, at depth 9, are not pushed.
            stack.emplace_back(std::move(*child), depth + 1);
          }
        }
      }
    }
    return ok();
  }

  // Must run before bundled_runtimes, because the sorted order decides which IDE offers its
  // runtime first.
  void sort_ides() {
    const auto key = [](const Ide& ide) {
      return std::make_tuple(ide_priority(ide.name), lower(ide.name), lower(ide.app_path));
    };
    std::stable_sort(ides.begin(), ides.end(), [&](const Ide& a, const Ide& b) { return key(a) < key(b); });
    if (ides.size() > kMaxInventoryIdes) ides.resize(kMaxInventoryIdes);
  }

  Status bundled_runtimes() {
    for (Ide& ide : ides) {
      auto runtime = TRY(bundled_jbr_from_path(inputs, ide.app_path));
      if (!runtime) continue;
      auto id = candidates.push(std::move(*runtime));
      // push has to run in both forms; only the full record has a field for the id. The id can
      // belong to an earlier candidate with the same home.
      if constexpr (std::is_same_v<Ide, IdeInstallation>) ide.bundled_runtime_id = std::move(id);
    }
    return ok();
  }

  Status installed_runtimes() {
    enum class Layout { jdk, portable };
    const struct {
      const std::vector<RuntimeDiscoveryRoot>* roots;
      std::string_view default_label;
      Layout layout;
    } kinds[] = {
        {&roots.jvm_roots, "java_virtual_machines", Layout::jdk},
        {&roots.jdk_roots, "jdks", Layout::jdk},
        {&roots.portable_roots, "portable_toolchains", Layout::portable},
    };
    for (const auto& kind : kinds) {
      for (const auto& root : *kind.roots) {
        const std::string_view label = root.label.empty() ? kind.default_label : std::string_view(root.label);
        for (const auto& child : sorted_children(inputs, root.path, true, warnings)) {
          // Tested before the child is examined, so no metadata is read for homes that could no
          // longer be retained. It ends the remaining roots of every kind as well.
          if (candidates.retained_count() >= kMaxRetainedHomes) return ok();
          // Only the chosen branch is evaluated, so each child is read by one layout's rules.
          auto runtime = kind.layout == Layout::jdk ? TRY(jdk_from_install(inputs, child, label))
                                                    : TRY(portable_from_install(inputs, child, label));
          if (runtime) candidates.push(std::move(*runtime));
        }
      }
    }
    return ok();
  }

  Status run() {
    TRY(application_ides());
    TRY(toolbox_ides());
    sort_ides();
    TRY(bundled_runtimes());
    TRY(installed_runtimes());
    return ok();
  }
};

}  // namespace

Result<GlobalRuntimeDiscovery> discover(LiveInputs& inputs, const RuntimeDiscoveryRoots& roots) {
  GlobalRuntimeDiscovery out;
  auto candidates = retention::Candidates::keep_all();
  Walk<IdeInstallation> walk{inputs, roots, candidates, &out.warnings, {}, {}};
  TRY(walk.run());
  out.ide_installations = std::move(walk.ides);
  out.runtime_candidates = std::move(candidates.retained());
  // Sorting does not break the link from an IDE to its runtime, because bundled_runtime_id holds
  // an id and not a position.
  std::stable_sort(out.runtime_candidates.begin(), out.runtime_candidates.end(),
                   [](const auto& a, const auto& b) { return runtime_order_key(a) < runtime_order_key(b); });
  return out;
}

Result<std::optional<RuntimeCandidate>> select(LiveInputs& inputs, const RuntimeDiscoveryRoots& roots,
                                               retention::Predicate predicate) {
  auto candidates = retention::Candidates::best(std::move(predicate));
  Walk<retention::SelectedRuntimeIde> walk{inputs, roots, candidates, nullptr, {}, {}};
  TRY(walk.run());
  return std::move(candidates.best_candidate());
}

}  // namespace runtime_inventory

GlobalRuntimeDiscovery discover_global_runtime(const RuntimeDiscoveryRoots& roots) {
  LiveInputs inputs;
  inputs.home = LiveInputs::home_from_environment();
  inputs.collect_rejections = true;
  auto found = runtime_inventory::discover(inputs, roots);
  GlobalRuntimeDiscovery out;
  if (found) {
    out = std::move(*found);
  } else {
    // Collected rejections leave no step that can fail; keep the reason if one ever does.
    out.warnings.push_back(found.error().text());
  }
  for (auto& rejection : inputs.rejections) out.warnings.push_back(std::move(rejection));
  return out;
}

}  // namespace velmora::ide_runtime
