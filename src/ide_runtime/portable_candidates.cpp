/*
 * Turns an install directory on disk into a RuntimeCandidate, and derives the id, display name and
 * directory of automatic runtimes. The id ties the two halves together: it is the last component
 * of the install directory and also the id of the expected artifact the directory is checked
 * against. The check goes from path type through metadata to the inventory, and the artifact's own
 * labels are put on the candidate last.
 */
#include "ide_runtime/portable_candidates.hpp"

#include <fmt/format.h>

#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/portable_state.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPortableSource = "portable_toolchains";

// A failed inspection becomes nothing, so the reason for the failure does not reach the callers.
std::optional<RuntimeCandidate> inventory_candidate(const fs::path& install_path) {
  LiveInputs inputs = LiveInputs::create({});
  auto built = runtime_inventory::portable_from_install(inputs, install_path, kPortableSource);
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace

// For n = 21 the id starts with "temurin-21-" or "jetbrains-jbr-jcef-21-" and ends in the host
// architecture, so hosts of different architectures do not share a directory.
std::string automatic_portable_runtime_id(std::uint32_t n, bool jbr) {
  return jbr ? fmt::format("jetbrains-jbr-jcef-{}-{}", n, host_runtime_architecture())
             : fmt::format("temurin-{}-{}", n, host_runtime_architecture());
}

std::string automatic_portable_runtime_name(std::uint32_t n, bool jbr) {
  return jbr ? fmt::format("Portable JetBrains Runtime {}", n) : fmt::format("Portable JDK {}", n);
}

std::string portable_runtime_progress_name_for_requirement(std::uint32_t n, bool jbr) {
  return jbr ? fmt::format("JetBrains JBR {}", n) : fmt::format("Temurin JDK {}", n);
}

std::optional<fs::path> portable_auto_runtime_install_dir(std::uint32_t n, bool jbr) {
  const auto root = default_portable_toolchain_install_root();
  if (!root) return std::nullopt;
  return *root / automatic_portable_runtime_id(n, jbr);
}

// The URL is just the service's base address and no checksum is set. The version is the bare
// feature number, "21" for n = 21, and it later replaces the version the inventory found.
PortableRuntimeArtifact expected_automatic_portable_artifact(std::uint32_t n, bool jbr, std::string id) {
  PortableRuntimeArtifact artifact;
  artifact.id = std::move(id);
  artifact.name = automatic_portable_runtime_name(n, jbr);
  artifact.kind = jbr ? RuntimeCandidateKind::Jbr : RuntimeCandidateKind::Jdk;
  artifact.url = std::string(jbr ? kJetbrainsRuntimeBaseUrl : kAdoptiumApiBaseUrl);
  artifact.archive_format = PortableRuntimeArchiveFormat::tar_gz;
  artifact.version = std::to_string(n);
  artifact.architecture = std::string(host_runtime_architecture());
  artifact.max_bytes = kPortableRuntimeArchiveCeiling;
  artifact.source = jbr ? "jetbrains_runtime" : "adoptium_temurin";
  return artifact;
}

Result<std::optional<RuntimeCandidate>> active_portable_runtime_candidate(const fs::path& install_path,
                                                                          const PortableRuntimeArtifact& artifact) {
  const std::string shown = paths::display(install_path);
  std::error_code ec;
  (void)fs::status(install_path, ec);
  // Any status error counts as nothing installed, not just a missing path. The call follows links,
  // so a dangling link ends here too.
  if (ec) return std::optional<RuntimeCandidate>{};
  // Looks at the entry itself, so a link to a directory is refused even though the status call
  // above followed it.
  const auto own = fs::symlink_status(install_path, ec);
  if (ec || own.type() != fs::file_type::directory) {
    return VelmoraError::message(fmt::format("portable runtime install path `{}` must be a real directory", shown));
  }
  const fs::path metadata_path = install_path / kPortableInstallMetadataFileName;
  (void)fs::status(metadata_path, ec);
  if (ec) {
    return VelmoraError::message(
        fmt::format("portable runtime install path `{}` is missing required install metadata", shown));
  }
  const std::string text = TRY(platform::read_utf8_file(metadata_path));
  const auto metadata = TRY(read_portable_install_metadata(text));
  TRY(validate_portable_runtime_metadata(install_path, artifact, metadata));
  auto candidate = inventory_candidate(install_path);
  if (!candidate) return std::optional<RuntimeCandidate>{};
  // The artifact's labels win over the inventory's, but a blank name or an absent version leaves
  // the inventory's value in place.
  if (!text::trim(artifact.name).empty()) candidate->name = artifact.name;
  if (artifact.version) candidate->version = artifact.version;
  candidate->kind = artifact.kind;
  candidate->source = artifact.source;
  return candidate;
}

std::optional<RuntimeCandidate> portable_auto_runtime_candidate(std::uint32_t n, bool jbr) {
  const auto dir = portable_auto_runtime_install_dir(n, jbr);
  if (!dir || !dir->has_filename()) return std::nullopt;
  const std::string id = dir->filename().string();
  if (!text::is_valid_utf8(id)) return std::nullopt;
  // An error, such as missing metadata, is dropped here and reads as not installed.
  auto found = active_portable_runtime_candidate(*dir, expected_automatic_portable_artifact(n, jbr, id));
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<RuntimeCandidate> portable_runtime_candidate_from_installation(const fs::path& install_path) {
  return inventory_candidate(install_path);
}

}  // namespace velmora::ide_runtime
