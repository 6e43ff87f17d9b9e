#pragma once
// Every generator's one snapshot loader: the file named by --fk-snapshot (read whole up to
// 256 MiB, strictly, then normalized), or a live collection through sqlcmd.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/generator/records.hpp"
#include "database/generator/snapshot.hpp"
#include "database/optimization_report.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

inline constexpr std::uint64_t kMaxSnapshotBytes = 268'435'456;

struct SnapshotLoadResult {
  // Shared, not copied, when the caller handed in a snapshot it had already read.
  std::shared_ptr<const DatabaseSchemaSnapshot> shared;
  std::string source;
  std::vector<std::string> warnings;

  const DatabaseSchemaSnapshot& snapshot() const { return *shared; }
};

// The file read and parsed; a longer file is an Io error, as is text that is not UTF-8.
Result<DatabaseSchemaSnapshot> read_snapshot_file(const std::filesystem::path& path);

// The request's preloaded snapshot when it carries one, else the --fk-snapshot file read here,
// else a live collection.
Result<SnapshotLoadResult> load_or_collect_snapshot(const CleanupSqlGeneratorRequest& request,
                                                    const DatabaseRuntime& runtime);

}  // namespace velmora::database::generator
