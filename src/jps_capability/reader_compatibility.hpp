#pragma once
// The correction of the Zedorizid diagnostic reader that the JPS builder loads from Studio's
// plug-in classes. An embedded recipe of byte edits turns each supported build of the provider
// class into a corrected class; the correction packs it into a one-entry archive, published once
// into the controller cache directory and put first on the builder's class path, so the builder
// loads the corrected class. A class path without the provider needs no correction; a provider
// that matches no recipe is refused. The embedded recipe is empty ("[]") until vendor values
// exist, so any provider found is refused. Synchronous; takes no lock (publishing runs under the
// controller cache's compile lock).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps::reader_compatibility {

inline constexpr std::string_view PROVIDER_CLASS_ENTRY =
    "com/zedorizid/studio/compiler/gosu/StudioGosuCompilerService.class";
inline constexpr std::string_view ARTIFACT_FILE_NAME = "velmora-reader-lifetime.jar";
inline constexpr std::string_view BUILD_MAIN_ENTRY_POINT = "org.jetbrains.jps.cmdline.BuildMain";
inline constexpr std::size_t MAX_CLASSPATH_ENTRIES = 256;
inline constexpr std::uint64_t MAX_PROVIDER_JAR_BYTES = 536'870'912;
inline constexpr std::size_t MAX_CLASS_BYTES = 65'536;
inline constexpr std::size_t MAX_ARCHIVE_BYTES = 131'072;

// The embedded recipe text: a JSON array of recipes, ending with a line feed. Its exact bytes
// also enter the generation fingerprint and the controller cache revision.
std::string_view reader_recipe();

struct Edit {
  std::uint64_t offset = 0;  // in the unpatched class
  std::uint64_t remove = 0;
  std::string insert;  // hexadecimal
};

struct Recipe {
  std::string source_sha256;
  std::string target_sha256;
  std::vector<Edit> edits;  // ascending, non-overlapping
};

struct Correction {
  std::string archive;
  std::filesystem::path provider;  // exactly as listed in the builder class path
  StableFingerprintFileRevision provider_revision;
};

// The correction for the builder class path, or nothing when no entry provides the class. Every
// entry must be a non-empty regular file; the stop flag and the deadline are checked before each.
Result<std::optional<Correction>> resolve(const std::vector<std::filesystem::path>& classpath,
                                          const std::atomic<bool>& stop, rt::Deadline deadline);
// The same over another recipe text.
Result<std::optional<Correction>> resolve_with_recipe(const std::vector<std::filesystem::path>& classpath,
                                                      const std::atomic<bool>& stop, rt::Deadline deadline,
                                                      std::string_view recipe_text);

// The corrected class of a supported unpatched class.
Result<std::string> derive(std::string_view unpatched);
Result<std::string> derive_with_recipe(std::string_view unpatched, std::string_view recipe_text);

// The one-entry archive of the corrected class: deflated, dated 1980-01-01 00:00:00, mode 0600,
// so equal classes give equal bytes.
Result<std::string> archive(std::string_view corrected);

// Writes the artifact create-new into the cache directory and verifies it; without an archive,
// nothing is written.
Status publish(const std::filesystem::path& cache_directory, const std::optional<std::string>& archive);
// The artifact holds exactly the archive's bytes, or is absent when there is none, and the cache
// directory is the same one throughout.
Status verify(const std::filesystem::path& cache_directory, const std::optional<std::string>& archive);
// With a correction, the builder argument list's class path gains the artifact as its first
// entry; without one, the list stays as it is and no artifact may exist.
Status configure_builder(std::vector<std::string>& builder_arguments, const std::filesystem::path& cache_directory,
                         const std::optional<Correction>& correction);

}  // namespace velmora::headless_jps::reader_compatibility
