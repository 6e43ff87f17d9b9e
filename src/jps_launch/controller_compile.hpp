#pragma once
// The build controller's class files, compiled by the launch's javac once per cache revision (the
// embedded controller source and reader recipe, the reader correction, the IDE product build, the
// native capture library) into the per-user controller cache, and verified whole before every
// use: the source, every class, the native library, the reader artifact and the manifest that
// names their digests. A controller whose files differ in any way is never started.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_capability/controller_cache.hpp"
#include "jps_capability/reader_compatibility.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view CONTROLLER_CACHE_SCHEMA = "headless_jps_controller_cache.v3";
inline constexpr std::string_view CONTROLLER_SOURCE_FILE_NAME = "VelmoraJpsController.java";
inline constexpr std::string_view CONTROLLER_MAIN_CLASS_FILE_NAME = "VelmoraJpsController.class";
inline constexpr std::string_view CONTROLLER_CACHE_MANIFEST_NAME = "manifest.json";
inline constexpr std::size_t MAX_CONTROLLER_CLASS_FILES = 64;
inline constexpr std::uint64_t MAX_CONTROLLER_MANIFEST_BYTES = 65'536;

// Class file name to the SHA-256 of its bytes, in byte order of the names.
using ControllerClassDigests = std::map<std::string, std::string>;

struct ControllerCacheManifest {
  std::string schema_version;
  std::string revision;
  std::string product_build;
  std::string source_sha256;
  std::optional<std::string> native_capture_sha256;
  std::optional<std::string> reader_compatibility_sha256;
  ControllerClassDigests class_sha256;
  bool operator==(const ControllerCacheManifest&) const = default;
};

// Compact JSON, keys in the record's order ("cannot encode controller cache manifest: …").
Result<std::string> encode_controller_cache_manifest(const ControllerCacheManifest& manifest);
// The object or the array form; unknown keys are ignored, a repeated key refused.
Result<ControllerCacheManifest> decode_controller_cache_manifest(std::string_view text);

// The top-level classes of the controller source and the nested classes javac emits for them.
bool is_controller_class_name(std::string_view name);

// The revision of a cache: 64 lowercase hexadecimal digits.
std::string controller_cache_revision(std::string_view product_build,
                                      const std::optional<std::string>& corrected_archive);

Result<ControllerClassDigests> controller_class_hashes(const std::filesystem::path& cache_directory);
// Right after javac: only controller classes (1 to 64) besides the source, each single-linked,
// the effective user's and made 0600.
Status secure_compiled_controller_classes(const std::filesystem::path& cache_directory);
Result<std::filesystem::path> verify_controller_cache(const std::filesystem::path& cache_directory,
                                                      std::string_view revision, std::string_view product_build,
                                                      const std::optional<std::string>& corrected_archive);

// One revision's cache for a launch: what javac compiles with, and the reader artifact.
class JpsControllerCompilation final : public ControllerCacheCompilation {
 public:
  JpsControllerCompilation(std::filesystem::path javac_executable, std::vector<std::filesystem::path> builder_classpath,
                           std::string product_build, std::optional<std::string> corrected_archive);

  std::string revision() const override { return revision_; }
  std::expected<void, ControllerCacheCompileFailure> compile_into(const std::filesystem::path& directory,
                                                                  int writer_lock, const std::atomic<bool>& stop,
                                                                  rt::Deadline deadline) override;
  Status verify(const std::filesystem::path& directory) override;

 private:
  std::filesystem::path javac_executable_;
  std::vector<std::filesystem::path> builder_classpath_;
  std::string product_build_;
  std::optional<std::string> corrected_archive_;
  std::string revision_;
};

struct CompiledController {
  std::filesystem::path cache_directory;                       // verified
  std::optional<reader_compatibility::Correction> correction;  // for the builder's launch
};

inline constexpr std::chrono::seconds CONTROLLER_PREPARATION_BOUND{120};

// The whole preparation step under one 120 s deadline: the reader correction, the private cache
// root, then the compile lock and the cache. Runs inside the broker's preparation.
Result<CompiledController> ensure_controller_compiled(const ValidatedBuildMainLaunch& launch,
                                                      const std::filesystem::path& controller_cache_root,
                                                      const std::atomic<bool>& stop);

}  // namespace velmora::headless_jps
