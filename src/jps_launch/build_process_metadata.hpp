#pragma once
// The Zedorizid build settings the builder's compiler takes as JVM system properties, read from
// fixed files of the project and held to the bounds of the tested capability manifest: app code
// and versions, Gosu compiler settings, codegen locale, display-properties directory, module
// names and the builder heap. Also the IDE's JNA boot library directory, found below the IDE's
// "lib/jna" with a bounded listing. Failures keep their class: unreadable (a file cannot be read,
// inspected, listed or resolved) or invalid (its content is refused). Nothing is written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"
#include "jps_launch/application_scope.hpp"
#include "jps_launch/metadata_properties.hpp"
#include "jps_launch/project_launch_layout.hpp"

namespace velmora::headless_jps {

struct BuildProcessMetadata {
  std::string app_code;
  std::string app_version;
  std::string app_group_id;
  std::string platform_version;
  std::string pcf_generate_test_stubs;
  std::filesystem::path display_properties_directory;
  std::string codegen_locale;
  std::string user_language;
  std::string user_country;
  std::optional<std::string> dynamic_compile_property;
  std::uint64_t build_process_heap_mebibytes = 0;
  std::set<std::string> module_names;
  bool customer_build = false;
  bool compile_tests = false;
  bool pcf_ignore_errors = false;
  bool operator==(const BuildProcessMetadata&) const = default;
};

// The compiler heap of the project's build memory plan, then the record.
Result<BuildProcessMetadata> resolve_build_process_metadata(
    const std::filesystem::path& project_root,
    const std::optional<build_memory_tuning::BuildMemoryProfileKey>& profile = std::nullopt);

namespace build_process_metadata {

using Failure = application_scope::ModuleFilesFailure;
template <typename T>
using Outcome = std::expected<T, Failure>;

// The record without the memory step; the project root is passed canonical.
Outcome<BuildProcessMetadata> resolve(const std::filesystem::path& project_root, std::uint64_t heap_mebibytes);
Outcome<MetadataProperties> properties(const std::filesystem::path& path);
// "en-US" when the Studio settings name no language.
Outcome<std::string> codegen_locale(const std::filesystem::path& project_root);
// The module names of ".idea/modules.xml": project-relative IML files, unique, at most 256.
Outcome<std::set<std::string>> module_names(const std::filesystem::path& project_root);

}  // namespace build_process_metadata

namespace jna_boot_path {

inline constexpr std::size_t DIRECTORY_MAX_ENTRIES = 512;
inline constexpr std::uint64_t RESOLUTION_MAX_ENTRIES = 4'096;
inline constexpr std::uint64_t RESOLUTION_MAX_BYTES = 4'194'304;

// Entries and bookkeeping bytes of one resolution; each entry costs 128 plus 4 times its path.
class Budget {
 public:
  Status add(std::size_t path_length);
  std::uint64_t entries() const noexcept { return entries_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

class Inputs {
 public:
  virtual ~Inputs() = default;
  // From the entry's own status (a final symbolic link is not followed); a missing entry fails.
  virtual Result<bool> is_directory(const std::filesystem::path& path) const = 0;
  // The directory's entries as full paths, in the order the system gives them.
  virtual Result<std::vector<std::filesystem::path>> children(const std::filesystem::path& directory) const = 0;
};

using Failure = application_scope::ModuleFilesFailure;

// The one architecture directory below the IDE's "lib/jna" holding a jnidispatch library.
std::expected<std::filesystem::path, Failure> resolve(const Inputs& inputs, const std::filesystem::path& ide_home);
// The entries in component order, each charged to the budget and proved a direct child.
std::expected<std::vector<std::filesystem::path>, Failure> children(const Inputs& inputs,
                                                                    const std::filesystem::path& directory,
                                                                    Budget& budget);

}  // namespace jna_boot_path

namespace build_process_metadata {

// The file system as the model readers see it.
class LiveInputs final : public application_scope::Inputs,
                         public jna_boot_path::Inputs,
                         public project_launch_layout::Inputs {
 public:
  Result<application_scope::PathKind> kind(const std::filesystem::path& path, std::string_view label) const override;
  Result<bool> is_directory(const std::filesystem::path& path) const override;
  Result<std::vector<std::filesystem::path>> children(const std::filesystem::path& directory) const override;
  Result<std::optional<std::string>> optional_name(const std::filesystem::path& path) const override;
};

}  // namespace build_process_metadata
}  // namespace velmora::headless_jps
