#pragma once
// Installing the property-gated Fast Server Mode capability in a project's runtime JAR (the entry
// point is jar::ensure_fast_server_mode_capability in fast_server_mode.hpp): an exact pre-image
// backup beside the JAR, the helper class added and the three call sites redirected, written by
// compare-and-replace under the legacy and the current JAR lock, verified afterwards and rolled
// back exactly when anything is wrong.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jar/analysis.hpp"

namespace velmora::jar {

Status create_fast_server_mode_backup(const std::filesystem::path& backup, std::string_view pre_image);
Result<std::optional<std::string>> read_fast_server_mode_backup_optional(const std::filesystem::path& backup,
                                                                         std::uint64_t bound);
Status ensure_fast_server_mode_backup_matches(const std::filesystem::path& backup, std::string_view pre_image);
// Always an error: the message, then what the rollback did.
VelmoraError rollback_fast_server_mode_failure(const std::filesystem::path& jar, std::string_view analysed,
                                               const std::optional<std::string>& post_image, std::string_view message);
// The instrumented class entries for the analysis, built from the pre-image.
Result<std::map<std::string, std::string>> prepare_managed_fast_server_mode_entries(
    const std::filesystem::path& jar, const FastServerModeJarAnalysis& analysis, std::string_view helper,
    std::string_view pre_image);

}  // namespace velmora::jar
