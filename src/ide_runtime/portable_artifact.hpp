#pragma once
// The record of one allow-listed downloadable Java runtime, as the portable runtime
// provisioning keeps it in its install plan and the inventory rebuilds it from the metadata of
// an installed runtime.

#include <cstdint>
#include <optional>
#include <string>

#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

enum class PortableRuntimeArchiveFormat { zip, tar_gz };

struct PortableRuntimeArtifact {
  std::string id;  // a safe path segment (validate_portable_runtime_id)
  std::string name;
  RuntimeCandidateKind kind = RuntimeCandidateKind::Jdk;
  std::string url;
  std::string sha256;  // hexadecimal; may be blank
  std::optional<std::string> sha512;
  PortableRuntimeArchiveFormat archive_format = PortableRuntimeArchiveFormat::tar_gz;
  std::optional<std::string> java_home_relative_path;
  std::optional<std::string> version;
  std::optional<std::string> architecture;
  std::optional<std::uint64_t> max_bytes;
  std::string source;

  bool operator==(const PortableRuntimeArtifact&) const = default;
};

// The size bound of a runtime download: 700 MiB.
inline constexpr std::uint64_t kPortableRuntimeArchiveCeiling = 734'003'200;

}  // namespace velmora::ide_runtime
