#include "database/generator/snapshot_loading.hpp"

#include <system_error>

#include <fmt/format.h>

#include "database/generator/sqlcmd.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {

namespace {

IoError oversized() {
  return IoError::custom(IoKind::invalid_data,
                         fmt::format("schema snapshot file is larger than {} bytes", kMaxSnapshotBytes));
}

}  // namespace

Result<DatabaseSchemaSnapshot> read_snapshot_file(const std::filesystem::path& path) {
  // A regular file's size is known before reading it; the bounded read covers one that grows.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (!error && size > kMaxSnapshotBytes) return oversized();
  const std::string bytes = TRY(platform::read_file_bytes(path, kMaxSnapshotBytes));
  if (bytes.size() > kMaxSnapshotBytes) return oversized();
  if (!text::is_valid_utf8(bytes)) return platform::invalid_utf8_error();
  return read_snapshot(bytes);
}

Result<SnapshotLoadResult> load_or_collect_snapshot(const CleanupSqlGeneratorRequest& request,
                                                    const DatabaseRuntime& runtime) {
  if (request.fk_snapshot) {
    std::shared_ptr<const DatabaseSchemaSnapshot> snapshot = request.preloaded_fk_snapshot;
    if (!snapshot) snapshot = std::make_shared<const DatabaseSchemaSnapshot>(TRY(read_snapshot_file(*request.fk_snapshot)));
    return SnapshotLoadResult{std::move(snapshot), paths::display(*request.fk_snapshot), {}};
  }
  DatabaseSchemaSnapshot collected = TRY(collect_snapshot_with_sqlcmd(request, runtime));
  SnapshotLoadResult loaded{nullptr,
                            fmt::format("sqlcmd:{}:{}", runtime.server_host.value_or(""), runtime.database_name),
                            {}};
  if (collected.tables.empty()) loaded.warnings.emplace_back("live schema snapshot returned no tables");
  loaded.shared = std::make_shared<const DatabaseSchemaSnapshot>(normalize_snapshot(std::move(collected)));
  return loaded;
}

}  // namespace velmora::database::generator
