/*
 * Settles on one IDE home, either from an explicit path or from toolchain discovery. Both ways
 * turn the path into a canonical Contents directory and then read the product identity from it. An
 * explicit path that fails either step is an error, with no fallback to discovery.
 */
#include "jps_launch/selected_ide.hpp"

#include <fmt/format.h>

#include <set>

#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_capability/product_identity.hpp"
#include "ide_runtime/toolchain_discovery.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

// "/Applications/Demo.app" becomes "/Applications/Demo.app/Contents", while a path already ending
// in "Contents" is not extended.
Result<fs::path> canonical_explicit_ide_contents(const std::string& path) {
  fs::path contents(path);
  if (contents.filename() != "Contents") contents /= "Contents";
  return canonical_directory(contents, "explicit IDE Contents");
}

Result<std::string> validate_supported_product(const fs::path& ide_home) {
  const auto identity = TRY(dynamic_capability::read_product_identity(ide_home));
  return identity.product_build;
}

Result<fs::path> select_discovered_ide_home(const std::vector<ide_runtime::IdeInstallation>& installations) {
  // Homes are stored canonical, so an installation inventoried twice under different paths counts
  // once and does not look like an ambiguous choice.
  std::set<fs::path, path_root_index::ComponentLess> candidates;
  for (const ide_runtime::IdeInstallation& installation : installations) {
    if (!installation.verified || installation.product_code != std::optional<std::string>("IC") ||
        text::trim(installation.app_path).empty()) {
      continue;
    }
    // A path that cannot be resolved ends the whole selection with an error, whereas an
    // unsupported product on the next line is merely skipped.
    const fs::path home = TRY(canonical_explicit_ide_contents(installation.app_path));
    if (!validate_supported_product(home)) continue;
    candidates.insert(home);
  }
  if (candidates.empty()) {
    return VelmoraError::message(
        "no verified IntelliJ IDEA Community installation was found; select the intended IDE explicitly");
  }
  if (candidates.size() > 1) {
    return VelmoraError::message(
        fmt::format("{} verified IntelliJ IDEA Community installations were found; select the intended IDE explicitly",
                    candidates.size()));
  }
  return *candidates.begin();
}

Result<fs::path> resolve_supported_ide_home(const std::optional<std::string>& explicit_ide_path) {
  if (explicit_ide_path) {
    const fs::path home = TRY(canonical_explicit_ide_contents(*explicit_ide_path));
    // Only success matters here; the product build that comes back is dropped.
    TRY(validate_supported_product(home));
    return home;
  }
  const auto snapshot = ide_runtime::discover_toolchains(ide_runtime::ToolchainDiscoveryRequest{});
  if (!snapshot) {
    return VelmoraError::message(fmt::format("cannot discover the standalone JPS IDE: {}", snapshot.error().text()));
  }
  return select_discovered_ide_home(snapshot->ide_installations);
}

}  // namespace velmora::headless_jps
