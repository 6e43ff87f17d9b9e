/*
 * Reduces the inputs of a capability probe to one digest and later proves them unchanged by
 * computing it again. Three partial digests, for the installation inventory, the optional files
 * and the contribution files, are joined under a version tag, and revalidation rebuilds them from
 * the live file system with the same helpers. Because every helper feeds a running hasher, the
 * order of calls is part of the result. Directory contents are therefore sorted before hashing,
 * and a directory's revision is taken before its listing and checked again after its entries.
 */
#include "jps_capability/capability_witness.hpp"

#include <algorithm>

#include "jps_state/broker_paths.hpp"
#include "jps_capability/directory_inventory.hpp"
#include "jps_capability/dynamic_capability.hpp"
#include "jps_capability/fingerprint_stream.hpp"
#include "jps_capability/live_input.hpp"
#include "jps_state/path_root_index.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace fs = std::filesystem;

namespace {

using generation_binary_fingerprint::input::live_input_kind;
using generation_binary_fingerprint::input::LiveInputKind;

constexpr std::uint64_t kOptionalInputMaxBytes = 2'097'152;
constexpr std::size_t kMaxPluginDirectories = 1'024;
constexpr std::size_t kMaxInventoryJars = 2'048;
constexpr std::uint64_t kMaxChildPathBytes = 33'554'432;

VelmoraError witness_failure(std::string text) { return VelmoraError::message(std::move(text)); }

std::string finish_hex(FingerprintHasher& hasher) { return digest::to_hex(hasher.finish()); }

void sort_by_components(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(), path_root_index::component_less);
}

}  // namespace

// The tag and the order of the three parts are fixed: a witness stores this result, so changing
// either makes every stored digest fail revalidation.
std::string combine_capability_fingerprints(std::string_view inventory, std::string_view optional_candidates,
                                            std::string_view contributions) {
  FingerprintHasher hasher;
  fingerprint_text(hasher, "dynamic-jps-capability-witness.v2");
  fingerprint_text(hasher, inventory);
  fingerprint_text(hasher, optional_candidates);
  fingerprint_text(hasher, contributions);
  return finish_hex(hasher);
}

namespace fingerprint {

Result<std::vector<fs::path>> children(const fs::path& directory) {
  std::vector<fs::path> entries;
  std::uint64_t path_bytes = 0;
  TRY(directory_inventory::visit_bounded(
      directory, "capability inventory", directory_inventory::MAX_ENTRIES, true, [&](fs::path path) -> Status {
        // The visit may report the directory itself, which is not its own child and counts towards
        // neither bound.
        if (path == directory) return ok();
        path_bytes += path.native().size();
        // Checked before the push, so the list never exceeds a bound. Full paths are counted, not
        // just file names: a total of exactly 33,554,432 bytes passes, one more fails.
        if (entries.size() + 1 > directory_inventory::MAX_ENTRIES || path_bytes > kMaxChildPathBytes) {
          return witness_failure("JPS generation classpath manifest exceeds its safety bound");
        }
        entries.push_back(std::move(path));
        return ok();
      }));
  return entries;
}

// The path goes in before the kind is known, so an absent file still leaves its path and a marker
// in the digest. Creating or deleting the file later therefore changes the result, while absence
// itself is no error.
Status optional_file(FingerprintHasher& hasher, const fs::path& path) {
  fingerprint_path_text(hasher, path);
  const LiveInputKind kind = TRY(live_input_kind(path, "dynamic optional capability input"));
  if (kind == LiveInputKind::Absent) {
    fingerprint_text(hasher, "absent");
    return ok();
  }
  TRY(fingerprint_stream::append(hasher, path, "dynamic optional capability input", kOptionalInputMaxBytes, false,
                                 text::lossy_utf8(path.native())));
  return ok();
}

// Hashes the canonical path, the directory's revision and then each JAR's metadata. The revision
// is compared again after the last JAR, so a directory that changed during the listing fails
// instead of yielding a digest of mixed states.
Status jar_inventory(FingerprintHasher& hasher, const fs::path& directory) {
  const fs::path canonical = TRY(canonical_directory(directory, "capability JAR inventory"));
  fingerprint_path_text(hasher, canonical);
  const auto revision = TRY(stable_fingerprint_directory_revision(canonical, "capability JAR inventory"));
  revision.fingerprint(hasher);
  std::vector<fs::path> jars;
  for (fs::path& child : TRY(children(canonical))) {
    // The match is exact and case-sensitive: "a.jar" is kept, "a.JAR" is skipped, and so is a file
    // named just ".jar", which has no extension.
    if (child.extension().native() != ".jar") continue;
    if (jars.size() == kMaxInventoryJars) return witness_failure("capability JAR inventory exceeds its safety bound");
    jars.push_back(std::move(child));
  }
  // Enumeration order is not guaranteed, so without the sort the same JARs could give two
  // different digests.
  sort_by_components(jars);
  for (const fs::path& jar : jars) TRY(fingerprint_path_metadata(hasher, jar, "dynamic capability JAR"));
  TRY(validate_stable_fingerprint_directory_revision(canonical, "capability JAR inventory", revision));
  return ok();
}

// Fixed inputs come first, then the bundled plugins in sorted order. Any failed step ends the
// call, so no partial digest is returned.
Result<Inventory> inventory(const fs::path& ide_home, const fs::path& plugin_root, const fs::path& idea_config_root) {
  FingerprintHasher hasher;
  fingerprint_text(hasher, "dynamic-jps-capability-inventory.v2");
  // With the probe program in the digest, a changed probe invalidates earlier witnesses even when
  // the installation is the same.
  fingerprint_text(hasher, probe_source());
  const fs::path product_info = ide_home / "Resources/product-info.json";
  fingerprint_path_text(hasher, product_info);
  TRY(fingerprint_stream::append(hasher, product_info, "dynamic IDE product metadata", kOptionalInputMaxBytes, false));
  TRY(optional_file(hasher, idea_config_root / "disabled_plugins.txt"));
  TRY(jar_inventory(hasher, ide_home / "lib"));
  TRY(jar_inventory(hasher, ide_home / "plugins/java/lib"));
  TRY(jar_inventory(hasher, plugin_root / "ij-gosu/lib"));
  TRY(jar_inventory(hasher, plugin_root / "ij-studio/lib"));

  const fs::path plugins = TRY(canonical_directory(ide_home / "plugins", "bundled plugin root"));
  const auto plugins_revision = TRY(stable_fingerprint_directory_revision(plugins, "bundled plugin inventory"));
  plugins_revision.fingerprint(hasher);
  Inventory result;
  for (fs::path& child : TRY(children(plugins))) {
    // Plain files beside the plugin directories are ignored here. A symbolic link is refused, and
    // an entry that vanished since the listing is an error because the list no longer describes
    // the directory.
    switch (TRY(live_input_kind(child, "bundled plugin inventory"))) {
      case LiveInputKind::Directory:
        if (result.plugin_directories.size() == kMaxPluginDirectories) {
          return witness_failure("bundled plugin inventory exceeds its safety bound");
        }
        result.plugin_directories.push_back(std::move(child));
        break;
      case LiveInputKind::Absent:
        return witness_failure("bundled plugin inventory entry disappeared");
      case LiveInputKind::SymbolicLink:
        return witness_failure("bundled plugin inventory contains a symbolic-link root");
      case LiveInputKind::RegularFile:
      case LiveInputKind::Other:
        break;
    }
  }
  sort_by_components(result.plugin_directories);
  // Each plugin's revision brackets the reading of its descriptor and library, inside the wider
  // bracket that the plugin root's revision forms around the whole loop.
  for (const fs::path& plugin : result.plugin_directories) {
    const auto revision = TRY(stable_fingerprint_directory_revision(plugin, "bundled plugin directory"));
    fingerprint_path_text(hasher, plugin);
    revision.fingerprint(hasher);
    TRY(optional_file(hasher, plugin / "META-INF/plugin.xml"));
    // Only a missing "lib" gets the marker; whatever else stands there goes to the JAR inventory,
    // which must first accept it as a directory.
    if (TRY(live_input_kind(plugin / "lib", "plugin lib inventory")) == LiveInputKind::Absent) {
      fingerprint_text(hasher, "absent-plugin-lib");
    } else {
      TRY(jar_inventory(hasher, plugin / "lib"));
    }
    TRY(validate_stable_fingerprint_directory_revision(plugin, "bundled plugin directory", revision));
  }
  TRY(validate_stable_fingerprint_directory_revision(plugins, "bundled plugin inventory", plugins_revision));
  result.digest = finish_hex(hasher);
  return result;
}

// Paths are hashed in the order given, unsorted, so the same files in another order give another
// digest. The witness must keep the order used when it was made.
Result<std::string> optional_candidates(const std::vector<fs::path>& paths) {
  if (paths.size() > WITNESS_MAX_OPTIONAL_CANDIDATES) {
    return witness_failure("capability optional inputs exceed their safety bound");
  }
  FingerprintHasher hasher;
  for (const fs::path& path : paths) TRY(optional_file(hasher, path));
  return finish_hex(hasher);
}

Result<std::string> contributions(const std::vector<fs::path>& paths) {
  if (paths.size() > WITNESS_MAX_CONTRIBUTIONS)
    return witness_failure("capability contributions exceed their safety bound");
  FingerprintHasher hasher;
  for (const fs::path& path : paths) TRY(fingerprint_path_metadata(hasher, path, "nested compile-server contribution"));
  return finish_hex(hasher);
}

// Both list bounds are checked before any file is read, so an oversized witness costs no file
// system work. The witness supplies the optional and contribution paths, but the plugin
// directories are found afresh, so a newly added plugin also changes the digest.
Result<std::string> revalidate_with(const fs::path& ide_home, const fs::path& plugin_root,
                                    const fs::path& idea_config_root, const CapabilityInputWitness& witness) {
  if (witness.optional_candidates.size() > WITNESS_MAX_OPTIONAL_CANDIDATES) {
    return witness_failure("capability optional inputs exceed their safety bound");
  }
  if (witness.contribution_paths.size() > WITNESS_MAX_CONTRIBUTIONS) {
    return witness_failure("capability contributions exceed their safety bound");
  }
  const Inventory live = TRY(inventory(ide_home, plugin_root, idea_config_root));
  const std::string optional = TRY(optional_candidates(witness.optional_candidates));
  const std::string contributed = TRY(contributions(witness.contribution_paths));
  std::string combined = combine_capability_fingerprints(live.digest, optional, contributed);
  if (combined != witness.digest)
    return witness_failure("dynamic JPS capability inputs changed since the successful probe");
  return combined;
}

}  // namespace fingerprint
}  // namespace velmora::headless_jps::dynamic_capability
