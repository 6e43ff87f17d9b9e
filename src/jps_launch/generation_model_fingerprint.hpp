#pragma once
// The IntelliJ model and the isolated IDE's global options that JPS reads, fed into a generation
// fingerprint in one fixed order under one aggregate budget: the project's model files and XML
// directories, the Zedorizid properties, the isolated IDE's launch paths, the build-process heap,
// the codegen locale, the relevant components of the workspace and global stores, the module
// files and the selected Application's configuration. Missing optional inputs contribute their
// key and "absent". Every file is read stably; the two roots are proved unchanged at the end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::headless_jps::generation_model_fingerprint {

inline constexpr std::uint64_t MAX_FILES = 4'096;
inline constexpr std::uint64_t MAX_BYTES = 268'435'456;
inline constexpr std::uint64_t MAX_DIRECTORY_ENTRIES = 16'384;
inline constexpr std::uint64_t MAX_MODEL_FILE_BYTES = 33'554'432;
inline constexpr std::uint64_t MAX_PROPERTIES_FILE_BYTES = 2'097'152;

struct GenerationModelBudget {
  std::uint64_t files = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  Status admit_file(std::uint64_t size);
};

namespace input {

class Inputs {
 public:
  virtual ~Inputs() = default;
  // Whether the path's own status can be read; false when it does not exist.
  virtual Result<bool> present(const std::filesystem::path& path, std::string_view label) const = 0;
  // Appends the directory's ".xml" children as (file name, path), each entry counted.
  virtual Status visit_children(const std::filesystem::path& directory, GenerationModelBudget& budget,
                                std::vector<std::pair<std::string, std::filesystem::path>>& list) const = 0;
};

class LiveInputs final : public Inputs {
 public:
  Result<bool> present(const std::filesystem::path& path, std::string_view label) const override;
  Status visit_children(const std::filesystem::path& directory, GenerationModelBudget& budget,
                        std::vector<std::pair<std::string, std::filesystem::path>>& list) const override;
};

}  // namespace input

// The walk; on failure the hasher holds a partial walk that the caller discards.
Status fingerprint_jps_model_manifest(const input::Inputs& inputs, FingerprintHasher& hasher,
                                      const std::filesystem::path& project_root,
                                      const std::filesystem::path& global_options_root,
                                      const std::optional<project::IdeaRunConfiguration>& application);

}  // namespace velmora::headless_jps::generation_model_fingerprint
