#pragma once
// The JPS capability of an IDE installation, learned from the installation itself: the embedded
// probe program runs with the IDE's own JARs and reports the builder's class path and reflection
// opens and the Studio plugins' provider class paths; every reported item is checked, the
// compile-server contributions are appended, and the inputs are proved unchanged across the run.
//
// Only the probe source outlives a call: "capability-probe-<32 hex>/VelmoraJpsCapabilityProbe.java"
// in the controller cache root, written once under "capability-probe.lock" into a private
// temporary name and renamed into place, and only compared afterwards.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_capability/capability_witness.hpp"
#include "jps_capability/product_identity.hpp"

namespace velmora::headless_jps::dynamic_capability {

struct JpsDynamicCapability {
  std::vector<std::filesystem::path> classpath;  // 1 to 256 paths
  std::vector<std::string> reflection_opens;
  std::string capability_fingerprint;
  CapabilityInputWitness witness;
  bool operator==(const JpsDynamicCapability&) const = default;
};

inline constexpr std::string_view PROBE_LOCK_FILE_NAME = "capability-probe.lock";
inline constexpr std::chrono::milliseconds PROBE_LOCK_WAIT{120'000};

Result<JpsDynamicCapability> resolve(const std::filesystem::path& ide_home, const std::filesystem::path& plugin_root,
                                     const std::filesystem::path& idea_config_root,
                                     const std::filesystem::path& java_executable,
                                     const std::filesystem::path& controller_cache_root,
                                     const IdeProductIdentity& identity);

// The probe's own class path: the JARs of the IDE's "lib" and "plugins/java/lib", jps-builders.jar
// first.
Result<std::vector<std::filesystem::path>> bootstrap_classpath(const std::filesystem::path& ide_home);

// SHA-256 of the probe source's tag, a zero byte and its bytes.
std::string probe_source_identity();
// The verified probe source path in its private directory, written when missing. The lock is
// waited for until `lock_wait` has passed.
Result<std::filesystem::path> ensure_probe_source(const std::filesystem::path& controller_cache_root,
                                                  std::chrono::milliseconds lock_wait = PROBE_LOCK_WAIT);

}  // namespace velmora::headless_jps::dynamic_capability
