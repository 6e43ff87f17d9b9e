#pragma once
// `install-portable-toolchain`: installs one allowlisted portable Java runtime, or finds it
// installed, holding the artifact's install lock for the whole run and rewriting its
// "status.json" after every step; and the two commands other processes use beside a running
// install, `portable-toolchain-status` and `cancel-portable-toolchain-install`, which take no
// lock. Blocks the calling thread (the lock wait and the download honour the request's
// interrupt).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/portable_allowlist.hpp"
#include "ide_runtime/portable_artifact.hpp"
#include "ide_runtime/portable_download.hpp"
#include "ide_runtime/portable_state.hpp"

namespace velmora::ide_runtime {

struct PortableRuntimeEnsureRequest {
  std::string artifact_id;
  std::vector<PortableRuntimeArtifact> artifacts;
  std::optional<std::filesystem::path> install_root;
  std::optional<std::filesystem::path> state_dir;
  bool dry_run = false;
  // Test seams of the download (empty in production) and the stop of the lock wait.
  RuntimeDownloadOptions download{};
};

struct PortableRuntimeEnsureReport {
  std::string schema_version;
  bool dry_run = false;
  PortableRuntimeDownloadPlan download_plan;
  PortableRuntimeInstallStatus status;
  std::optional<RuntimeCandidate> runtime_candidate;
};

std::string to_json_text(const PortableRuntimeEnsureReport& report, bool pretty);

Result<PortableRuntimeEnsureReport> ensure_portable_runtime_candidate(const PortableRuntimeEnsureRequest& request);

struct PortableRuntimeStatusRequest {
  std::string artifact_id;
  std::optional<std::filesystem::path> state_dir;
};

struct PortableRuntimeCancelRequest {
  std::string artifact_id;
  std::optional<std::filesystem::path> install_root;
  std::optional<std::filesystem::path> state_dir;
};

// The artifact's record ("planned" when it never ran), an "installed" one revalidated.
Result<PortableRuntimeInstallStatus> portable_toolchain_status(const PortableRuntimeStatusRequest& request);
// Writes the cancel marker, removes the current staging directory and records "cancelled"
// (an installed runtime's record is returned unchanged).
Result<PortableRuntimeInstallStatus> cancel_portable_toolchain_install(const PortableRuntimeCancelRequest& request);

}  // namespace velmora::ide_runtime
