#pragma once
// The RAvuz build receipt around a Build: removed before the Build starts (that removal must
// succeed), the Build's identity captured beside it, and the receipt written for that identity
// after the Build succeeded. Capturing and writing are best effort: a failure is one warning line
// on standard error and never changes the Build's result.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "ravuz_build_authority/receipt.hpp"

namespace velmora::commands {

Result<std::optional<ravuz_build_authority::BuildAuthorityIdentity>> begin_build_authority(
    const std::filesystem::path& project_root, const std::optional<std::string>& application,
    const std::optional<std::filesystem::path>& java_home);
void record_build_authority_success(const std::optional<ravuz_build_authority::BuildAuthorityIdentity>& identity,
                                    ravuz_build_authority::BuildProducer producer);

}  // namespace velmora::commands
