#include "account_clone/database_artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <new>
#include <type_traits>

#include "account_clone/archive_budget.hpp"
#include "account_clone/archive_source.hpp"
#include "account_clone/private_files.hpp"
#include "account_clone/staging.hpp"
#include "account_clone/target_reservation.hpp"
#include "digest/sha256_hasher.hpp"
#include "project_clone/database_duplication.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {

namespace pdt = project_database_transfer;
using platform::UniqueFd;

namespace {

constexpr std::size_t kReadBlock = 1'048'576;
constexpr std::size_t kMessageLimit = 180;
constexpr std::array<std::string_view, 5> kFormats = {"h2-file-v1", "unsupported", "sqlite-copy-v1", "mssql-backup-v1",
                                                      "portable-dump-v1"};
constexpr std::array<std::string_view, 22> kHiddenTerms = {
    "path",   "root",     "pid",        "command", "cmd",   "shell",         "script",     "port",
    "url",    "token",    "authorization", "password", "secret", "credential", "connection", "jdbc",
    "database_password", "private_key", "chat_id", "://", "\\", "/"};

VelmoraError artifact_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

bool is_safe_artifact_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool is_digest(std::string_view text) { return text.size() == 64 && text::is_lower_hex(text); }

std::string created_now() { return std::to_string(unix_timestamp_now()); }

DatabaseArtifactManifest skipped_manifest() {
  DatabaseArtifactManifest manifest;
  manifest.requested = true;
  manifest.status = "skipped";
  manifest.format = "unsupported";
  manifest.created_at = created_now();
  return manifest;
}

DatabaseArtifactManifest included_manifest(std::string id, std::string format, std::uint64_t size,
                                           std::string sha256) {
  DatabaseArtifactManifest manifest;
  manifest.requested = true;
  manifest.status = "included";
  manifest.artifact_id = std::move(id);
  manifest.format = std::move(format);
  manifest.size_bytes = size;
  manifest.sha256 = std::move(sha256);
  manifest.created_at = created_now();
  return manifest;
}

pdt::DatabaseImportResult built_outcome(std::string_view text, pdt::DatabaseImportStatus status) {
  pdt::DatabaseImportResult result;
  result.message = std::string(text);
  result.status = status;
  return result;
}

// The index of the entry stored under exactly `name`.
std::optional<std::size_t> find_entry(const project_import::ZipReader& reader, std::string_view name) {
  for (std::size_t index = 0; index < reader.size(); ++index) {
    auto entry = reader.entry(index);
    if (entry && entry->name == name) return index;
  }
  return std::nullopt;
}

struct ArtifactEntry {
  project_import::ZipEntryStream stream;
  std::uint64_t recorded_size = 0;
};

Result<ArtifactEntry> open_artifact_entry(const project_import::ZipReader& reader) {
  const auto index = find_entry(reader, kDatabaseArtifactEntry);
  if (!index) return artifact_error("database artifact is missing");
  auto entry = open_clone_zip_entry(reader, *index);
  if (!entry) return artifact_error("database artifact is missing");
  auto stream = reader.stream(*index);
  if (!stream) return artifact_error("database artifact is missing");
  return ArtifactEntry{std::move(*stream), entry->uncompressed_size};
}

// Common steps of both import forms up to the point where the artifact is read: the outcome when
// one is decided here, else the format to import.
using ImportDecision = std::variant<std::optional<pdt::DatabaseImportResult>, std::string>;

Result<ImportDecision> decide_import(const std::optional<DatabaseArtifactManifest>& manifest,
                                     const std::optional<std::string>& database_name, bool skip,
                                     const std::filesystem::path& target_project_root,
                                     pdt::ProjectDatabaseTransferProvider& provider,
                                     const AccountCloneProgressReporter& reporter) {
  using Outcome = std::optional<pdt::DatabaseImportResult>;
  TRY(reporter.check_cancelled());
  if (!manifest || manifest->status == "not_requested") return ImportDecision(Outcome{});
  if (manifest->status == "skipped") {
    return ImportDecision(Outcome(built_outcome("Not available", pdt::DatabaseImportStatus::NotPerformed)));
  }
  if (skip) return ImportDecision(Outcome(built_outcome("Skipped", pdt::DatabaseImportStatus::NotPerformed)));
  if (!database_name) {
    return ImportDecision(
        Outcome(built_outcome("Awaiting confirmation", pdt::DatabaseImportStatus::AwaitingConfirmation)));
  }
  const std::string format = manifest->format.value_or("");
  if (format != pdt::mssql_backup_format && format != pdt::h2_file_format) {
    return ImportDecision(Outcome(built_outcome("Not available", pdt::DatabaseImportStatus::NotPerformed)));
  }
  if (!TRY(provider.file_import_available_for_format(format, target_project_root))) {
    return ImportDecision(Outcome(built_outcome("Not available", pdt::DatabaseImportStatus::NotPerformed)));
  }
  TRY(pdt::validate_target_database_name(*database_name));
  if (TRY(provider.database_exists_for_format(format, *database_name))) {
    return artifact_error("target database already exists");
  }
  return ImportDecision(format);
}

}  // namespace

std::string_view database_import_status_name(pdt::DatabaseImportStatus status) noexcept {
  switch (status) {
    case pdt::DatabaseImportStatus::AwaitingConfirmation:
      return "pending";
    case pdt::DatabaseImportStatus::NotPerformed:
      return "skipped";
    case pdt::DatabaseImportStatus::Restored:
      return "completed";
    case pdt::DatabaseImportStatus::Failed:
      return "failed";
  }
  return "failed";
}

Status validate_safe_database_artifact_format(std::string_view format) {
  for (std::string_view known : kFormats) {
    if (format == known) return ok();
  }
  return artifact_error("database artifact format is not supported");
}

Status validate_database_artifact_manifest(const DatabaseArtifactManifest& manifest) {
  if (manifest.status == "not_requested") return ok();
  if (manifest.status == "skipped") {
    if (!manifest.requested) return artifact_error("database artifact metadata is inconsistent");
    return ok();
  }
  if (manifest.status != "included") return artifact_error("database artifact metadata is inconsistent");
  if (!manifest.artifact_id) return artifact_error("database artifact id is missing");
  if (!manifest.format) return artifact_error("database artifact format is missing");
  if (!is_safe_artifact_id(*manifest.artifact_id)) return artifact_error("database artifact metadata is not safe");
  TRY(validate_safe_database_artifact_format(*manifest.format));
  if (!manifest.size_bytes || *manifest.size_bytes == 0 || !manifest.sha256 || !is_digest(*manifest.sha256)) {
    return artifact_error("database artifact digest metadata is missing");
  }
  return ok();
}

Result<std::optional<DatabaseArtifactManifest>> database_artifact_manifest(const pdt::DatabaseTransferPlan& plan) {
  using Out = std::optional<DatabaseArtifactManifest>;
  if (std::holds_alternative<pdt::transfer_plan::NotRequested>(plan)) return Out{};
  if (std::holds_alternative<pdt::transfer_plan::Unavailable>(plan)) return Out(skipped_manifest());
  const auto& artifact = std::get<pdt::transfer_plan::InMemoryArtifact>(plan);
  if (!is_safe_artifact_id(artifact.artifact_name)) return artifact_error("database artifact metadata is not safe");
  TRY(validate_safe_database_artifact_format(artifact.format));
  return Out(included_manifest(artifact.artifact_name, artifact.format, artifact.bytes.size(),
                               digest::to_hex(digest::sha256(artifact.bytes))));
}

Result<std::optional<DatabaseArtifactManifest>> database_artifact_manifest_from_file_plan(
    const pdt::DatabaseTransferFilePlan& plan) {
  using Out = std::optional<DatabaseArtifactManifest>;
  if (std::holds_alternative<pdt::transfer_plan::NotRequested>(plan)) return Out{};
  if (std::holds_alternative<pdt::transfer_plan::Unavailable>(plan)) return Out(skipped_manifest());
  const auto& artifact = std::get<pdt::transfer_plan::Artifact>(plan).artifact;
  if (!is_safe_artifact_id(artifact.artifact_name)) return artifact_error("database artifact metadata is not safe");
  TRY(validate_safe_database_artifact_format(artifact.format));
  if (artifact.size_bytes == 0 || !is_digest(artifact.sha256)) {
    return artifact_error("database artifact digest metadata is invalid");
  }
  return Out(included_manifest(artifact.artifact_name, artifact.format, artifact.size_bytes, artifact.sha256));
}

Status validate_database_file_plan(const pdt::DatabaseTransferFilePlan& plan,
                                   const std::filesystem::path& expected_artifact_path,
                                   const AccountCloneProgressReporter& reporter) {
  TRY(reporter.check_cancelled());
  if (const auto* exported = std::get_if<pdt::transfer_plan::Artifact>(&plan)) {
    const auto& artifact = exported->artifact;
    if (artifact.path.compare(expected_artifact_path) != 0) {
      return artifact_error("database artifact path is not operation-owned");
    }
    struct stat status {};
    if (::lstat(artifact.path.c_str(), &status) != 0) return IoError::last();
    if (!S_ISREG(status.st_mode)) return artifact_error("clone payload path is not a regular file");
    if (status.st_size == 0 || static_cast<std::uint64_t>(status.st_size) != artifact.size_bytes) {
      return artifact_error("database artifact size mismatch");
    }
    if (!is_digest(artifact.sha256)) return artifact_error("database artifact digest metadata is invalid");
    return ok();
  }
  struct stat status {};
  if (::stat(expected_artifact_path.c_str(), &status) == 0) return artifact_error("unexpected database artifact file");
  return ok();
}

Result<pdt::DatabaseTransferPlan> export_legacy_database_plan(pdt::ProjectDatabaseTransferProvider& provider,
                                                              const std::filesystem::path& state_dir,
                                                              const std::filesystem::path& source_project_root,
                                                              const AccountCloneProgressReporter& reporter) {
  PrivateCloneStagingDirectory staging = TRY(create_private_clone_staging_dir(state_dir, "prepare"));
  const std::filesystem::path artifact_path = staging.path() / kStagingDatabaseArtifact;
  auto plan = [&]() -> Result<pdt::DatabaseTransferPlan> {
    const pdt::DatabaseTransferFilePlan file_plan = TRY(provider.export_artifact_to_file(source_project_root, artifact_path));
    TRY(validate_database_file_plan(file_plan, artifact_path, reporter));
    if (std::holds_alternative<pdt::transfer_plan::NotRequested>(file_plan)) {
      return pdt::DatabaseTransferPlan(pdt::transfer_plan::NotRequested{});
    }
    if (const auto* unavailable = std::get_if<pdt::transfer_plan::Unavailable>(&file_plan)) {
      return pdt::DatabaseTransferPlan(*unavailable);
    }
    const auto& artifact = std::get<pdt::transfer_plan::Artifact>(file_plan).artifact;
    if (artifact.size_bytes > kLegacyDatabaseArtifactLimit) {
      return artifact_error("database backup exceeds the legacy clone-v1 limit");
    }
    const SecureCloneArchiveFile file = TRY(SecureCloneArchiveFile::open(artifact.path));
    if (file.size() != artifact.size_bytes) return artifact_error("database artifact size mismatch");
    const UniqueFd reader = TRY(file.reader());
    std::string bytes;
    bytes.reserve(artifact.size_bytes);
    std::string block(kReadBlock, '\0');
    digest::Sha256Hasher hasher;
    for (;;) {
      TRY(reporter.check_cancelled());
      const std::size_t got = TRY(read_full(reader.get(), block));
      if (got == 0) break;
      if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - got) {
        return artifact_error("database artifact size is invalid");
      }
      if (bytes.size() + got > artifact.size_bytes) return artifact_error("database artifact size mismatch");
      hasher.update(std::string_view(block.data(), got));
      bytes.append(block.data(), got);
    }
    TRY(reporter.check_cancelled());
    TRY(file.verify_unchanged());
    if (bytes.size() != artifact.size_bytes || digest::to_hex(hasher.finish()) != artifact.sha256) {
      return artifact_error("database artifact digest mismatch");
    }
    return pdt::DatabaseTransferPlan(
        pdt::transfer_plan::InMemoryArtifact{artifact.artifact_name, artifact.format, std::move(bytes)});
  }();
  TRY(staging.cleanup(provider));
  return plan;
}

std::optional<std::string> database_status_for_file_plan(const pdt::DatabaseTransferFilePlan& plan) {
  if (std::holds_alternative<pdt::transfer_plan::NotRequested>(plan)) return std::nullopt;
  if (std::holds_alternative<pdt::transfer_plan::Unavailable>(plan)) return "skipped";
  return "pending";
}

std::optional<std::string> database_status_for_source_plan(const pdt::DatabaseTransferPlan& plan) {
  if (std::holds_alternative<pdt::transfer_plan::NotRequested>(plan)) return std::nullopt;
  if (std::holds_alternative<pdt::transfer_plan::Unavailable>(plan)) return "skipped";
  return "pending";
}

std::string sanitize_database_status_message(std::string_view raw) {
  const std::string valid = text::lossy_utf8(raw);
  std::string spaced;
  spaced.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(rest, &c);
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control) {
      spaced += ' ';
    } else {
      spaced.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  std::string normalized;
  for (std::string_view piece : text::split_white_space(spaced)) {
    if (!normalized.empty()) normalized += ' ';
    normalized.append(piece);
  }
  const std::string lower = text::ascii_lower(normalized);
  if (normalized.empty()) return "Not available";
  for (std::string_view term : kHiddenTerms) {
    if (lower.find(term) != std::string::npos) return "Not available";
  }
  std::size_t end = 0;
  for (std::size_t count = 0; count < kMessageLimit && end < normalized.size(); ++count) {
    char32_t c = 0;
    end += text::decode_one(std::string_view(normalized).substr(end), &c);
  }
  return normalized.substr(0, end);
}

Result<std::optional<std::string>> resolve_database_import_name(const std::optional<DatabaseArtifactManifest>& manifest,
                                                               const std::optional<std::string>& requested, bool skip,
                                                               const std::filesystem::path& target_project_root,
                                                               pdt::ProjectDatabaseTransferProvider& provider) {
  if (requested) return requested;
  if (!manifest || skip || manifest->status != "included") return std::optional<std::string>{};
  return provider.default_import_database_name(manifest->format.value_or(""), target_project_root);
}

Result<std::string> read_database_artifact_from_archive_with_progress(std::string_view archive,
                                                                      const DatabaseArtifactManifest& manifest,
                                                                      const AccountCloneProgressReporter* reporter) {
  if (!manifest.size_bytes) return artifact_error("database artifact size is missing");
  if (!manifest.sha256) return artifact_error("database artifact digest is missing");
  const std::uint64_t size = *manifest.size_bytes;
  if (size == 0 || size > kLegacyDatabaseArtifactLimit || !is_digest(*manifest.sha256)) {
    return artifact_error("database artifact exceeds the legacy in-memory safety limit");
  }
  const UniqueFd file = TRY(memory_file(archive));
  const project_import::ZipReader reader = TRY(open_clone_zip(file.get(), archive.size()));
  ArtifactEntry entry = TRY(open_artifact_entry(reader));
  if (entry.recorded_size != size) return artifact_error("database artifact size mismatch");
  std::string bytes;
  try {
    bytes.reserve(size);
  } catch (const std::bad_alloc&) {
    return artifact_error("database artifact exceeds the available memory limit");
  }
  std::string block(kReadBlock, '\0');
  for (;;) {
    if (reporter != nullptr) TRY(reporter->check_cancelled());
    const std::size_t got = TRY(entry.stream.read(block.data(), block.size()));
    if (got == 0) break;
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - got) {
      return artifact_error("database artifact size is invalid");
    }
    if (bytes.size() + got > size) return artifact_error("database artifact expanded beyond its validated size");
    bytes.append(block.data(), got);
  }
  if (bytes.size() != size) return artifact_error("database artifact size mismatch");
  if (digest::to_hex(digest::sha256(bytes)) != *manifest.sha256) return artifact_error("database artifact digest mismatch");
  return bytes;
}

Status extract_database_artifact_to_file(const SecureCloneArchiveFile& archive,
                                         const DatabaseArtifactManifest& manifest,
                                         const std::filesystem::path& destination,
                                         AccountCloneProgressReporter& reporter) {
  if (!manifest.size_bytes) return artifact_error("database artifact size is missing");
  if (!manifest.sha256) return artifact_error("database artifact digest is missing");
  const std::uint64_t size = *manifest.size_bytes;
  if (size == 0 || !is_digest(*manifest.sha256)) return artifact_error("database artifact digest metadata is invalid");
  if (!destination.has_parent_path()) return artifact_error("database artifact destination is invalid");
  TRY(ensure_local_clone_space(destination.parent_path(), size, "insufficient free space for database artifact"));
  TRY(archive.verify_unchanged());
  {
    const UniqueFd reader_fd = TRY(archive.reader());
    const project_import::ZipReader reader = TRY(open_clone_zip(reader_fd.get(), archive.size()));
    ArtifactEntry entry = TRY(open_artifact_entry(reader));
    if (entry.recorded_size != size) return artifact_error("database artifact size mismatch");
    const UniqueFd file = TRY(create_private_file(destination));
    auto copied = [&]() -> Status {
      std::string block(kReadBlock, '\0');
      digest::Sha256Hasher hasher;
      std::uint64_t total = 0;
      for (;;) {
        TRY(reporter.check_cancelled());
        const std::size_t got = TRY(entry.stream.read(block.data(), block.size()));
        if (got == 0) break;
        if (total > std::numeric_limits<std::uint64_t>::max() - got) {
          return artifact_error("database artifact size is invalid");
        }
        total += got;
        if (total > size) return artifact_error("database artifact expanded beyond its validated size");
        const std::string_view chunk(block.data(), got);
        TRY(write_all(file.get(), chunk));
        hasher.update(chunk);
        TRY(reporter.emit(AccountCloneProgressPhase::database_import, "Preparing cloned database", total, size));
      }
      TRY(fsync_descriptor(file.get()));
      TRY(reporter.check_cancelled());
      if (total != size || digest::to_hex(hasher.finish()) != *manifest.sha256) {
        return artifact_error("database artifact digest mismatch");
      }
      return ok();
    }();
    if (!copied) {
      (void)remove_file_if_exists(destination);
      return copied;
    }
  }
  return archive.verify_unchanged();
}

Result<std::optional<pdt::DatabaseImportResult>> handle_database_import(
    std::string_view archive, const std::optional<DatabaseArtifactManifest>& manifest,
    const std::optional<std::string>& database_name, bool skip, const std::filesystem::path& target_project_root,
    pdt::ProjectDatabaseTransferProvider& provider, const AccountCloneProgressReporter& reporter) {
  ImportDecision decision = TRY(decide_import(manifest, database_name, skip, target_project_root, provider, reporter));
  if (auto* decided = std::get_if<std::optional<pdt::DatabaseImportResult>>(&decision)) return std::move(*decided);
  const std::string& format = std::get<std::string>(decision);
  const std::string artifact = TRY(read_database_artifact_from_archive_with_progress(archive, *manifest, &reporter));
  TRY(reporter.check_cancelled());
  return std::optional<pdt::DatabaseImportResult>(
      TRY(provider.import_artifact_for_format(format, artifact, *database_name, target_project_root)));
}

Result<std::optional<pdt::DatabaseImportResult>> handle_database_import_from_archive_file(
    const SecureCloneArchiveFile& archive, const std::optional<DatabaseArtifactManifest>& manifest,
    const std::optional<std::string>& database_name, bool skip, const std::filesystem::path& target_project_root,
    const std::filesystem::path& staging_artifact_path, pdt::ProjectDatabaseTransferProvider& provider,
    AccountCloneProgressReporter& reporter) {
  ImportDecision decision = TRY(decide_import(manifest, database_name, skip, target_project_root, provider, reporter));
  if (auto* decided = std::get_if<std::optional<pdt::DatabaseImportResult>>(&decision)) return std::move(*decided);
  const std::string& format = std::get<std::string>(decision);
  TRY(extract_database_artifact_to_file(archive, *manifest, staging_artifact_path, reporter));
  auto imported =
      provider.import_artifact_from_file_for_format(format, staging_artifact_path, *database_name, target_project_root);
  const Status removed = remove_file_if_exists(staging_artifact_path);
  if (!imported) {
    if (!removed) return artifact_error("database import and artifact cleanup failed");
    return std::move(imported.error());
  }
  if (!removed) {
    if (imported->status == pdt::DatabaseImportStatus::Restored && imported->container_id) {
      if (provider.rollback_import(*database_name, *imported)) return artifact_error("database import artifact cleanup failed");
      return artifact_error("database import artifact cleanup and rollback failed");
    }
    return artifact_error("database import artifact cleanup failed");
  }
  if (imported->status == pdt::DatabaseImportStatus::Failed) return artifact_error("database restore failed");
  return std::optional<pdt::DatabaseImportResult>(std::move(*imported));
}

void record_database_endpoint_rewrite(project_clone::ProjectCloneFinalizationReport& report,
                                      const pdt::implementation::DatabaseEndpointRewrite& rewrite) {
  project_clone::record_database_endpoint_rewrite(
      report.port_adjustments, report.database_adjustments,
      project_clone::DatabaseEndpointRewrite{rewrite.path, rewrite.old_database, rewrite.new_database, rewrite.old_port,
                                             rewrite.new_port});
}

}  // namespace velmora::transfer
