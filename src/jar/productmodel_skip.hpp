#pragma once
// The ProductModel verification skip of a PolicyCenter runtime JAR as one Application sees it:
// the PolicyCenter check, the legacy backup's path, the inspection of the JAR's gate, and the
// read-only Application state that the commands and project discovery report.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jar/fast_server_mode.hpp"
#include "jar/productmodel_gate.hpp"

namespace velmora::jar {

// Refuses a project whose product.name is not PolicyCenter (trimmed, ASCII case ignored).
Status ensure_productmodel_skip_policycenter_project(const std::filesystem::path& project_root);
// "{name}.original" beside the JAR.
Result<std::filesystem::path> productmodel_verification_skip_backup_path(const std::filesystem::path& jar);
// Reads the whole JAR, refuses a signed one, and inspects ProductModelImpl's gate.
Result<ProductModelGateInspection> inspect_productmodel_verification_skip_jar(const std::filesystem::path& jar);
// The report when the skip is to be removed without a backup: "unchanged_not_patched" for a gate
// that is not disabled, a refusal for one that is.
Result<ProductModelVerificationSkipReport> remove_productmodel_verification_skip_without_backup(
    const std::filesystem::path& jar, bool dry_run);

}  // namespace velmora::jar
