#pragma once
// The project archive a clone carries, written in two walks of the tree: the first plans every
// entry (its archive name and the status it was proved with, the byte and file totals), the second
// writes exactly those entries, proving each again, and refuses anything that appeared, vanished,
// changed type, grew or changed between them. The database artifact and the clone metadata follow
// as two fixed entries; the finished archive is opened again and passes the archive budget before
// it is handed over. Generated build output and the app's own per-launch server logs stay out.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account_clone/clone_metadata.hpp"
#include "account_clone/payload_crypto.hpp"
#include "account_clone/progress.hpp"
#include "error/result.hpp"
#include "project_database_transfer/records.hpp"

namespace velmora::transfer {

enum class ArchiveEntryType : std::uint8_t { directory, file, symlink, other };

// The generated folders below modules/configuration (and everything in them), and a link at
// modules/configuration/tmp/pc.mv.db.
bool is_excluded_project_archive_entry(const std::filesystem::path& relative, ArchiveEntryType type);

// The archive in memory, with the database artifact and clone metadata entries when given.
Result<std::string> zip_project_tree(const std::filesystem::path& project_root,
                                     std::optional<std::string_view> artifact = std::nullopt,
                                     const CloneArchiveMetadata* metadata = nullptr,
                                     AccountCloneProgressReporter* reporter = nullptr);
// The archive as a new private file at `destination`, synced and validated; removed on failure.
Result<FileDigest> zip_project_tree_to_file(const std::filesystem::path& project_root,
                                            const project_database_transfer::DatabaseArtifactFileExport* artifact,
                                            const CloneArchiveMetadata& metadata,
                                            const std::filesystem::path& destination,
                                            AccountCloneProgressReporter& reporter);

}  // namespace velmora::transfer
