#pragma once
// The correction recipe for the Zedorizid diagnostic reader on the builder class path, embedded
// byte for byte. It is empty ("[]") until vendor values exist.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "headless_jps/stable_fingerprint.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps::reader_compatibility {

inline constexpr std::string_view ARTIFACT_FILE_NAME = "velmora-reader-lifetime.jar";

std::string_view reader_recipe();

// A resolved correction: the corrected archive and the class path JAR it replaces the reader of.
struct Correction {
  std::string archive;
  std::filesystem::path provider;
  StableFingerprintFileRevision provider_revision;
};

// The correction the builder class path needs, or none.
Result<std::optional<Correction>> resolve(const std::vector<std::filesystem::path>& classpath,
                                          const std::atomic<bool>& stop, rt::Deadline deadline);
// Writes the archive as the cache directory's reader artifact (nothing without one), then verifies it.
Status publish(const std::filesystem::path& cache_directory, const std::optional<std::string>& archive);
// The artifact holds exactly the archive, or is absent without one.
Status verify(const std::filesystem::path& cache_directory, const std::optional<std::string>& archive);

}  // namespace velmora::headless_jps::reader_compatibility
