#pragma once
// The install of a portable Java runtime on the way to opening Studio or starting a server, as the
// engine reports it (when asked through VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON) on its standard
// error behind "VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON:": the record with its display values and
// the line decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_ops/line_text_buffer.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class PortableRuntimeInstallProgressPhase {
  planned,
  downloading,
  verifying,
  staging,
  activating,
  installed,
  cancelled,
  failed
};

struct PortableRuntimeInstallProgress {
  inline static const std::string streamPrefix = "VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON:";
  inline static const std::string environmentKey = "VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON";
  inline static const std::string schemaVersionValue = "portable_runtime_progress.v1";

  std::string schemaVersion;
  PortableRuntimeInstallProgressPhase phase = PortableRuntimeInstallProgressPhase::planned;
  std::string message;
  std::string runtimeName;
  std::optional<std::uint64_t> currentBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::int64_t> percent;
  bool operator==(const PortableRuntimeInstallProgress&) const = default;

  static Decoded<PortableRuntimeInstallProgress> decode(const json::Value& value);
  std::string_view stageTitle() const;
  // Bytes first, else the percent; within 0 and 1.
  std::optional<double> fractionCompleted() const;
  // The percent first, else from the bytes; within 0 and 100.
  std::optional<std::int64_t> displayPercent() const;
  // "<current>" or "<current> of <total>" in the file style of byte counts.
  std::optional<std::string> byteProgressText() const;
};

class PortableRuntimeInstallProgressStreamDecoder {
 public:
  std::vector<PortableRuntimeInstallProgress> consume(std::string_view text);
  std::vector<PortableRuntimeInstallProgress> consumeBytes(std::string_view bytes);

 private:
  std::vector<PortableRuntimeInstallProgress> decodeLines(const std::vector<std::string>& lines) const;
  BoundedTextLines lines_;
};

// A byte count as a file size: decimal units, "Zero KB", "512 bytes", "1.5 MB".
std::string fileStyleByteCount(std::uint64_t bytes);

}  // namespace velmora::mac
