/*
 * Feeds the identity of Java runtimes, archives and directories into a hasher owned by the caller,
 * so the order of calls and of list elements shapes the digest. One entry point covers the
 * binaries of the launch itself, the other the class path manifest. Directory trees are handled in
 * three steps: take a revision, walk the sorted entries, then compare the revisions again, which
 * turns a change during the walk into an error instead of a mixed fingerprint. Labels are hashed
 * next to the data to keep different kinds of record apart. After a failure the hasher is already
 * partly fed, so its digest must not be used.
 */
#include "jps_launch/generation_binary_fingerprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_process_metadata.hpp"
#include "jps_launch/classpath_roots.hpp"
#include "jps_capability/directory_inventory_tree.hpp"
#include "jps_capability/fingerprint_stream.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace generation_binary_fingerprint {
namespace {

using application_scope::PathDirectory;
using application_scope::PathKind;
using application_scope::PathMissing;
using application_scope::PathRegularFile;
using application_scope::PathSymbolicLink;
using directory_inventory::tree::TreeBudget;

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

Result<PathKind> kind(const fs::path& path, std::string_view label) {
  return build_process_metadata::LiveInputs().kind(path, label);
}

// Writes the high byte first, so 0x01020304 becomes the bytes 01 02 03 04 and the digest does not
// depend on the machine's byte order.
void fingerprint_u32(FingerprintHasher& hasher, std::uint32_t value) {
  const std::array<char, 4> bytes{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                                  static_cast<char>(value >> 8), static_cast<char>(value)};
  hasher.update(std::string_view(bytes.data(), bytes.size()));
}

// The parent of the launcher's directory; none for a launcher directly below the root.
std::optional<fs::path> jdk_home_of(const fs::path& java) {
  // `/opt/jdk/bin/java` gives the home `/opt/jdk`. A bare `java` has an empty parent and `/java`
  // has the root as its parent, so both give none.
  const fs::path bin = java.parent_path();
  if (bin.empty() || bin == java || bin == bin.root_path()) return std::nullopt;
  return bin.parent_path();
}

// Makes a missing home an error, because the javac check and the jrt check both need a home to
// compare with.
Result<fs::path> project_jdk_home(const ValidatedBuildMainLaunch& launch) {
  auto home = jdk_home_of(launch.java_executable);
  if (!home) return failure("project Java launcher has no JDK home");
  return *home;
}

// The entry's path below the root as a text ("" for the root itself).
Result<std::string> relative_text(const fs::path& entry, const fs::path& root, std::string_view escapes,
                                  std::string_view not_utf8) {
  // Equality is handled first, since lexically_relative would give `.` for the root and not the
  // empty text.
  if (same_path_components(entry, root)) return std::string();
  // Must come before the relative path is formed: for an outside entry lexically_relative would
  // give a text such as `../x`, which would be hashed as if it belonged to the tree.
  if (!path_root_index::lies_under_or_equals(entry, root)) return failure(std::string(escapes));
  const std::string relative = entry.lexically_relative(root).native();
  if (!text::is_valid_utf8(relative)) return failure(std::string(not_utf8));
  return relative;
}

// File systems list entries in no fixed order, so sorting is what makes the digest repeatable. The
// budget is passed by reference, and all trees of one manifest draw on the same allowance.
Result<std::vector<fs::path>> sorted_tree(const fs::path& root, std::string_view label, std::uint64_t depth,
                                          TreeBudget& budget) {
  auto entries = TRY(directory_inventory::tree::collect_tree(root, label, depth, budget));
  std::sort(entries.begin(), entries.end(), path_root_index::ComponentLess{});
  return entries;
}

// Covers a directory outside the project in full: the root, then every entry with its relative
// name and its metadata or revision. Adding, renaming or removing an entry therefore changes the
// digest.
Status external_directory(FingerprintHasher& hasher, const fs::path& root, TreeBudget& budget) {
  constexpr std::string_view root_label = "JPS classpath directory root";
  constexpr std::string_view entry_label = "JPS classpath directory entry";
  fingerprint_text(hasher, "JPS classpath directory");
  fingerprint_path_text(hasher, root);
  const auto root_revision = TRY(stable_fingerprint_directory_revision(root, root_label));
  root_revision.fingerprint(hasher);
  // Keeps each subdirectory's revision for the second comparison after the walk.
  std::vector<std::pair<fs::path, StableFingerprintDirectoryRevision>> remembered;
  for (const fs::path& entry : TRY(sorted_tree(root, "JPS classpath directory", UINT64_MAX, budget))) {
    // The name is hashed before the node's kind is looked at, so moving an otherwise equal file to
    // another name gives another digest.
    fingerprint_text(hasher, TRY(relative_text(entry, root, "JPS classpath directory entry escapes its root",
                                               "JPS classpath directory contains a non-UTF-8 path")));
    const PathKind found = TRY(kind(entry, entry_label));
    if (std::holds_alternative<PathRegularFile>(found)) {
      TRY(fingerprint_path_metadata(hasher, entry, "JPS classpath file"));
    } else if (std::holds_alternative<PathDirectory>(found)) {
      auto revision = TRY(stable_fingerprint_directory_revision(entry, entry_label));
      revision.fingerprint(hasher);
      remembered.emplace_back(entry, revision);
    } else if (std::holds_alternative<PathSymbolicLink>(found)) {
      // A link is refused, not followed, since its target could change without any directory in
      // this tree changing.
      return failure(fmt::format("JPS classpath directory contains symbolic link `{}`", paths::display(entry)));
    } else {
      return failure(fmt::format("JPS classpath directory contains unsupported node `{}`", paths::display(entry)));
    }
  }
  // An entry added to a subdirectory that was already visited would be missed by the walk itself;
  // comparing the revisions again is what detects it.
  for (const auto& [path, revision] : remembered) {
    TRY(validate_stable_fingerprint_directory_revision(path, entry_label, revision));
  }
  // The root is compared last, so its check spans the whole walk and the checks of the
  // subdirectories.
  return validate_stable_fingerprint_directory_revision(root, root_label, root_revision);
}

// Hashes only the archives of a JAR directory, along with the revision of its root. Subdirectories
// are checked for changes but not hashed, so a text file placed in one of them leaves the digest
// alone.
Status jar_directory(FingerprintHasher& hasher, const GenerationJarDirectory& directory, TreeBudget& budget) {
  constexpr std::string_view directory_label = "JPS classpath JAR directory";
  constexpr std::string_view subdirectory_label = "JPS classpath JAR subdirectory";
  fingerprint_text(hasher, "jar-directory");
  fingerprint_path_text(hasher, directory.path);
  // The same path may be listed in both modes, and the two records must differ.
  fingerprint_text(hasher, directory.recursive ? "recursive" : "non-recursive");
  const auto root_revision = TRY(stable_fingerprint_directory_revision(directory.path, directory_label));
  root_revision.fingerprint(hasher);
  std::vector<std::pair<fs::path, StableFingerprintDirectoryRevision>> remembered;
  // A depth of 1 limits the non-recursive form; UINT64_MAX leaves the recursive form to be bounded
  // by the budget.
  for (const fs::path& entry :
       TRY(sorted_tree(directory.path, "JPS JAR directory", directory.recursive ? UINT64_MAX : 1, budget))) {
    const PathKind found = TRY(kind(entry, "JPS JAR-directory entry"));
    if (std::holds_alternative<PathRegularFile>(found)) {
      // The comparison is exact: `a.jar` counts, `a.JAR` and `a.jar.bak` do not. Skipping happens
      // after the kind is known, so a symbolic link fails the walk whatever its name.
      if (entry.extension().native() != ".jar") continue;
      fingerprint_text(hasher, TRY(relative_text(entry, directory.path, "JPS JAR-directory entry escapes its root",
                                                 "JPS JAR directory contains a non-UTF-8 path")));
      TRY(fingerprint_path_metadata(hasher, entry, "JPS JAR-directory archive"));
    } else if (std::holds_alternative<PathDirectory>(found)) {
      remembered.emplace_back(entry, TRY(stable_fingerprint_directory_revision(entry, subdirectory_label)));
    } else if (std::holds_alternative<PathSymbolicLink>(found)) {
      return failure(fmt::format("JPS JAR directory contains symbolic link `{}`", paths::display(entry)));
    } else {
      return failure(fmt::format("JPS JAR directory contains unsupported node `{}`", paths::display(entry)));
    }
  }
  for (const auto& [path, revision] : remembered) {
    TRY(validate_stable_fingerprint_directory_revision(path, subdirectory_label, revision));
  }
  return validate_stable_fingerprint_directory_revision(directory.path, directory_label, root_revision);
}

}  // namespace

// Works on the canonical home, so a link that is switched to another JDK changes the digest. The
// label is hashed too, which keeps one JDK used in two roles apart as two records.
Status fingerprint_runtime_identity(FingerprintHasher& hasher, const fs::path& jdk_home, std::string_view label) {
  const fs::path home = TRY(canonical_directory(jdk_home, label));
  fingerprint_text(hasher, label);
  fingerprint_path_text(hasher, home);
  constexpr std::uint64_t launcher_bytes = 16'777'216;
  // The last number of each row is the file's byte bound: 1 MiB for the release file and 16 MiB
  // for the other three.
  for (const auto& [file, file_label, bound] :
       std::initializer_list<std::tuple<const char*, const char*, std::uint64_t>>{
           {"release", "release metadata", 1'048'576},
           {"bin/java", "Java launcher", launcher_bytes},
           {"bin/javac", "Javac launcher", launcher_bytes},
           {"lib/jrt-fs.jar", "JRT filesystem provider", launcher_bytes}}) {
    const fs::path path = home / file;
    TRY(fingerprint_stream::append(hasher, path, fmt::format("{} {}", label, file_label), bound, false,
                                   text::lossy_utf8(path.native())));
  }
  TRY(fingerprint_path_metadata(hasher, home / "lib/modules", fmt::format("{} module image", label)));
  std::vector<fs::path> machines;
  // These are the macOS, Linux and Windows places of the server virtual machine. Anything present
  // counts, whatever its kind, and is left for the metadata call to accept or refuse.
  for (const char* candidate : {"lib/server/libjvm.dylib", "lib/server/libjvm.so", "bin/server/jvm.dll"}) {
    const PathKind found = TRY(kind(home / candidate, fmt::format("{} virtual machine", label)));
    if (!std::holds_alternative<PathMissing>(found)) machines.push_back(home / candidate);
  }
  // None means the home has no server virtual machine here; two would leave it open which one
  // runs.
  if (machines.size() != 1) {
    return failure(fmt::format("{} must expose exactly one supported server virtual machine", label));
  }
  return fingerprint_path_metadata(hasher, machines.front(), fmt::format("{} server virtual machine", label));
}

// Hashes both runtimes, the product metadata, the launcher and the builder class path, in that
// order. Moving a step changes every digest even when no binary changed.
Status fingerprint_launch_binaries(FingerprintHasher& hasher, const ValidatedBuildMainLaunch& launch) {
  const fs::path home = TRY(project_jdk_home(launch));
  // With Java at `/jdk/bin/java`, Javac must be `/jdk/bin/javac`. Otherwise the runtime hashed
  // next would not be the one Javac belongs to.
  if (!same_path_components(launch.javac_executable, home / "bin/javac")) {
    return failure("project Java and Javac launchers do not share one exact JDK home");
  }
  TRY(fingerprint_runtime_identity(hasher, home, "project JDK runtime"));
  TRY(fingerprint_runtime_identity(hasher, launch.fallback_jdk_home, "IDE fallback JDK runtime"));
  const fs::path product_info = launch.ide_home / "Resources/product-info.json";
  TRY(fingerprint_stream::append(hasher, product_info, "selected IDE product metadata", 4'194'304, false,
                                 text::lossy_utf8(product_info.native())));
  TRY(fingerprint_path_metadata(hasher, launch.ide_home / "plugins/java/lib/jps-launcher.jar", "JPS launcher"));
  // Taken in the given order, not sorted: class path order decides which of two equally named
  // classes is loaded, so a swap must change the digest.
  for (const fs::path& entry : launch.builder_classpath) {
    TRY(fingerprint_path_metadata(hasher, entry, "JPS builder classpath entry"));
  }
  return ok();
}

// Walks the manifest list by list in a fixed order after a format tag. The root lists serve only
// to decide which directories count as project-local.
Status fingerprint_generation_classpath_manifest(
    generation_archive_observation::GenerationArchiveObservation* observation, FingerprintHasher& hasher,
    const ValidatedBuildMainLaunch& launch, const std::vector<fs::path>& source_roots,
    const std::vector<fs::path>& output_roots) {
  const GenerationClasspathManifest& manifest = launch.classpath_manifest;
  // One budget serves the archives, directories, absent roots and JAR directories together, so
  // many small lists cannot add up past the bound.
  TreeBudget budget;
  fingerprint_text(hasher, "jps-generation-classpath.v2");
  for (const fs::path& archive : manifest.archives) {
    TRY(directory_inventory::tree::charge(budget, archive));
    // The observation is optional. With null, the archive's metadata is hashed directly under the
    // same label.
    if (observation) {
      TRY(observation->fingerprint(hasher, archive, "JPS binary classpath archive"));
    } else {
      TRY(fingerprint_path_metadata(hasher, archive, "JPS binary classpath archive"));
    }
  }
  // True below the project root or below a source or output root. The second test matters for
  // modules whose roots lie outside the project.
  const auto project_local = [&](const fs::path& directory) {
    if (path_root_index::lies_under_or_equals(directory, launch.project_root)) return true;
    for (const auto* roots : {&source_roots, &output_roots}) {
      for (const fs::path& root : *roots) {
        if (path_root_index::lies_under_or_equals(directory, root)) return true;
      }
    }
    return false;
  };
  for (const fs::path& directory : manifest.directories) {
    TRY(directory_inventory::tree::charge(budget, directory));
    // Outside directories are hashed entry by entry; project-local ones fall through to the short
    // identity record below.
    if (!project_local(directory)) {
      TRY(external_directory(hasher, directory, budget));
      continue;
    }
    // Identity only, no times: compiler output written into the directory leaves it unchanged.
    constexpr std::string_view label = "project-local JPS binary directory";
    fingerprint_text(hasher, "project-local-generation-directory.v1");
    fingerprint_path_text(hasher, directory);
    const auto revision = TRY(stable_fingerprint_directory_revision(directory, label));
    // Picks three fields instead of hashing the whole revision as the other directories do. A
    // directory that is deleted and created again normally gets a new inode, which changes the
    // digest.
    fingerprint_u64(hasher, revision.device);
    fingerprint_u64(hasher, revision.inode);
    fingerprint_u32(hasher, revision.mode);
    // The revision is still compared, so a change between the two reads fails even though only
    // three fields were hashed.
    TRY(validate_stable_fingerprint_directory_revision(directory, label, revision));
  }
  for (const fs::path& root : manifest.absent_roots) {
    TRY(directory_inventory::tree::charge(budget, root));
    // Absence is proved again before it is recorded: a root that appeared after the manifest was
    // built gives an error, not a stale record.
    TRY(validate_absent_generation_classpath_root(root, "absent JPS classpath root"));
    fingerprint_text(hasher, "absent-classpath-root");
    fingerprint_path_text(hasher, root);
  }
  for (const GenerationJarDirectory& directory : manifest.jar_directories) {
    TRY(jar_directory(hasher, directory, budget));
  }
  // The index is part of the label, so the position of an SDK in the list is hashed along with its
  // content.
  for (std::size_t i = 0; i < manifest.sdk_homes.size(); ++i) {
    TRY(fingerprint_runtime_identity(hasher, manifest.sdk_homes[i], fmt::format("module SDK runtime {}", i)));
  }
  // Each jrt root must belong to a module SDK, the project JDK or the fallback JDK. Only its text
  // is hashed here: the module SDKs were covered just above, and the other two are covered by
  // fingerprint_launch_binaries.
  if (!manifest.jrt_roots.empty()) {
    std::vector<fs::path> candidates = manifest.sdk_homes;
    candidates.push_back(TRY(project_jdk_home(launch)));
    candidates.push_back(launch.fallback_jdk_home);
    for (const std::string& root : manifest.jrt_roots) {
      if (!root.starts_with("jrt://")) return failure("normalized JRT root lost its scheme");
      const std::size_t separator = root.find("!/", 6);
      if (separator == std::string::npos) return failure("normalized JRT root is malformed");
      const fs::path home(root.substr(6, separator - 6));
      if (std::none_of(candidates.begin(), candidates.end(),
                       [&](const fs::path& candidate) { return same_path_components(home, candidate); })) {
        return failure(fmt::format("JRT classpath root `{}` does not match a resolved IntelliJ SDK", root));
      }
      fingerprint_text(hasher, root);
    }
  }
  return ok();
}

}  // namespace generation_binary_fingerprint

// Discovers the source and output roots of the project, then calls the overload that takes them.
// Discovery runs before anything is hashed, so its failure leaves the hasher untouched.
Status fingerprint_generation_classpath_manifest(
    FingerprintHasher& hasher, const ValidatedBuildMainLaunch& launch,
    generation_archive_observation::GenerationArchiveObservation* observation) {
  auto sources = module_roots::discover_sources(launch.project_root);
  if (!sources) return VelmoraError::message(sources.error().text);
  auto outputs = module_roots::discover_outputs(launch.project_root);
  if (!outputs) return VelmoraError::message(outputs.error().text);
  return generation_binary_fingerprint::fingerprint_generation_classpath_manifest(observation, hasher, launch, *sources,
                                                                                  *outputs);
}

}  // namespace velmora::headless_jps
