#include "jar/productmodel_legacy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "jar/class_reader.hpp"
#include "jar/jar_entries.hpp"
#include "jar/productmodel_gate.hpp"
#include "jar/productmodel_skip.hpp"
#include "jar/rewrite.hpp"
#include "jar/runtime_jar_location.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

namespace velmora::jar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyBackupLabel = "ProductModel verification backup";
constexpr std::uint64_t kWholeJar = UINT64_MAX - 1;

ProductModelVerificationSkipReport legacy_report(const ProductModelVerificationSkipRequest& request,
                                                 std::optional<fs::path> jar, std::optional<fs::path> backup,
                                                 std::string status, std::string message, bool changed) {
  ProductModelVerificationSkipReport report;
  report.enabled = request.enabled;
  report.dry_run = request.dry_run;
  if (jar) report.jar_path = jar->string();
  if (backup) report.backup_path = backup->string();
  report.status = std::move(status);
  if (changed) report.changed_entries = {std::string(kProductModelImplEntry)};
  report.message = std::move(message);
  return report;
}

Status require_plain_file(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISREG(st.st_mode)) return VelmoraError::message(fmt::format("{} `{}` must be a plain file", label, path.string()));
  return ok();
}

// The gate's code bytes of a ProductModelImpl class.
Result<std::string> gate_code(std::string_view class_bytes) {
  const ParsedClass parsed = TRY(ParsedClass::parse(class_bytes));
  const ProductModelGate gate = TRY(productmodel_verification_gate(parsed));
  return std::string(class_bytes.substr(gate.code.offset, gate.code.length));
}

Result<ProductModelVerificationSkipReport> enable(const ProductModelVerificationSkipRequest& request, const fs::path& jar) {
  const std::string bytes = TRY(read_jar_bytes(jar, kWholeJar));
  const ZipArchive archive = TRY(ZipArchive::open(bytes));
  TRY(reject_signed_jar(archive, jar));
  const fs::path backup = TRY(productmodel_verification_skip_backup_path(jar));
  const bool backup_exists = TRY(ensure_absent_or_plain_file(backup, kLegacyBackupLabel));
  const std::string impl = TRY(read_required_jar_entry(archive, jar, kProductModelImplEntry));
  const ProductModelGateInspection gate = TRY(inspect_productmodel_impl_class(impl));
  if (backup_exists && !gate.verification_disabled && TRY(read_jar_bytes(backup, kWholeJar)) != bytes) {
    return VelmoraError::message(fmt::format(
        "refusing to patch `{}` because sibling backup `{}` does not match the current unpatched jar", jar.string(),
        backup.string()));
  }
  std::string patched = impl;
  if (TRY(patch_productmodel_impl_class(patched))) {
    return legacy_report(request, jar, backup_exists ? std::optional(backup) : std::nullopt, "already_patched",
                         "ProductModel verification is already disabled in the Zedorizid jar.", false);
  }
  if (request.dry_run) {
    return legacy_report(request, jar, backup, "would_patch",
                         "ProductModel verification skip patch would be applied to the Zedorizid jar.", true);
  }
  if (!backup_exists) TRY(copy_plain_file_atomically(jar, backup, false));
  TRY(rewrite_jar_entries(jar, {{std::string(kProductModelImplEntry), patched}}, std::nullopt, bytes, bytes));
  const ProductModelGateInspection written = TRY(inspect_productmodel_verification_skip_jar(jar));
  if (written.verification_disabled && written.exact_legacy_patch) {
    return legacy_report(request, jar, backup, "patched",
                         "ProductModel verification skip patch was applied to the Zedorizid jar.", true);
  }
  (void)copy_plain_file_atomically(backup, jar, true);
  return VelmoraError::message(fmt::format(
      "ProductModel verification patch verification failed for `{}`; the original jar was restored", jar.string()));
}

Result<ProductModelVerificationSkipReport> disable(const ProductModelVerificationSkipRequest& request, const fs::path& jar) {
  const fs::path backup = TRY(productmodel_verification_skip_backup_path(jar));
  const bool backup_exists = TRY(ensure_absent_or_plain_file(backup, kLegacyBackupLabel));
  const ProductModelGateInspection gate = TRY(inspect_productmodel_verification_skip_jar(jar));
  if (!gate.verification_disabled || !backup_exists) {
    return remove_productmodel_verification_skip_without_backup(jar, request.dry_run);
  }
  const ValidatedProductModelBackup snapshot = TRY(validate_productmodel_verification_skip_backup(jar, backup));
  if (request.dry_run) {
    return legacy_report(request, jar, backup, "would_restore",
                         "Original Zedorizid jar backup would be restored, disabling the ProductModel verification "
                         "skip patch.",
                         true);
  }
  TRY(replace_plain_file_from_validated_snapshot(backup, snapshot.backup_bytes, jar, snapshot.jar_bytes));
  if (TRY(inspect_productmodel_verification_skip_jar(jar)).verification_disabled) {
    return VelmoraError::message(fmt::format(
        "restored PolicyCenter runtime jar `{}` still has ProductModel verification disabled", jar.string()));
  }
  if (::unlink(backup.c_str()) != 0) return VelmoraError::io_last();
  return legacy_report(request, jar, std::nullopt, "restored",
                       "Original Zedorizid jar backup was restored; ProductModel verification skip is not active.",
                       true);
}

VelmoraError untrusted(const fs::path& backup, const fs::path& jar, std::string_view why) {
  return VelmoraError::message(fmt::format(
      "refusing to restore ProductModel verification backup `{}` because it is not a trusted original for `{}`: {}; the "
      "current JAR was left unchanged",
      backup.string(), jar.string(), why));
}

}  // namespace

Result<std::map<std::string, std::uint64_t>> unique_legacy_restore_entry_indices(const ZipArchive& archive,
                                                                                 const fs::path& backup) {
  std::map<std::string, std::uint64_t> indices;
  for (std::uint64_t index = 0; index < archive.size(); ++index) {
    std::string name = TRY(archive.name(index));
    if (name.starts_with("META-INF/versions/")) {
      return VelmoraError::message(fmt::format(
          "refusing to trust legacy ProductModel backup `{}` because multi-release entry `{}` is present",
          backup.string(), name));
    }
    if (!indices.emplace(name, index).second) {
      return VelmoraError::message(fmt::format(
          "refusing to trust legacy ProductModel backup `{}` because it contains duplicate `{}` entries",
          backup.string(), name));
    }
  }
  return indices;
}

Result<ValidatedProductModelBackup> validate_productmodel_verification_skip_backup(const fs::path& jar,
                                                                                   const fs::path& backup) {
  ValidatedProductModelBackup snapshot{TRY(read_jar_bytes(jar, kWholeJar)), TRY(read_jar_bytes(backup, kWholeJar))};
  const ZipArchive current = TRY(ZipArchive::open(snapshot.jar_bytes));
  const ZipArchive original = TRY(ZipArchive::open(snapshot.backup_bytes));
  TRY(reject_signed_jar(current, jar));
  TRY(reject_signed_jar(original, backup));
  const auto current_entries = TRY(unique_legacy_restore_entry_indices(current, jar));
  const auto original_entries = TRY(unique_legacy_restore_entry_indices(original, backup));
  std::vector<std::string> current_only, backup_only;
  for (const auto& [name, index] : current_entries) {
    if (!original_entries.contains(name)) current_only.push_back(name);
  }
  for (const auto& [name, index] : original_entries) {
    if (!current_entries.contains(name)) backup_only.push_back(name);
  }
  if (!current_only.empty() || !backup_only.empty()) {
    return untrusted(backup, jar,
                     fmt::format("JAR entry sets differ (current-only: {}; backup-only: {})",
                                 display_entry_names(current_only), display_entry_names(backup_only)));
  }
  for (const auto& [name, index] : current_entries) {
    if (name == kProductModelImplEntry) continue;
    const std::uint64_t other = original_entries.at(name);
    const bool same_kind = TRY(current.stat(index)).is_directory == TRY(original.stat(other)).is_directory;
    if (!same_kind || !TRY(zip_entry_bytes_equal(current, index, original, other))) {
      return untrusted(backup, jar, fmt::format("entry `{}` differs", name));
    }
  }
  const std::string current_impl = TRY(read_required_jar_entry(current, jar, kProductModelImplEntry));
  std::string original_impl = TRY(read_required_jar_entry(original, backup, kProductModelImplEntry));
  const auto current_gate = TRY(inspect_productmodel_impl_class(current_impl));
  if (!current_gate.verification_disabled || !current_gate.exact_legacy_patch) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because `{}` does not contain the exact supported "
        "legacy disabled bytecode shape; the current JAR was left unchanged",
        backup.string(), jar.string()));
  }
  if (TRY(inspect_productmodel_impl_class(original_impl)).verification_disabled) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because its ProductModel verification gate is "
        "already disabled; the current JAR was left unchanged",
        backup.string()));
  }
  if (forced_boolean_patch_shape(TRY(gate_code(original_impl)))) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because its verification gate is an unconditional "
        "forced-true replacement, not a trusted original implementation; the current JAR was left unchanged",
        backup.string()));
  }
  if (TRY(patch_productmodel_impl_class(original_impl)) || original_impl != current_impl) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because applying the exact legacy patch recipe to "
        "its `{}` does not reproduce the current class in `{}`; the current JAR was left unchanged",
        backup.string(), kProductModelImplEntry, jar.string()));
  }
  return snapshot;
}

Status replace_plain_file_from_validated_snapshot(const fs::path& source, std::string_view source_bytes,
                                                  const fs::path& target, std::string_view target_bytes) {
  TRY(require_plain_file(source, "validated restore source"));
  TRY(require_plain_file(target, "validated restore target"));
  const auto unchanged = [&](std::string_view when_source, std::string_view when_target) -> Status {
    if (TRY(read_jar_bytes(source, kWholeJar)) != source_bytes) {
      return VelmoraError::message(fmt::format(fmt::runtime(when_source), target.string(), source.string()));
    }
    if (TRY(read_jar_bytes(target, kWholeJar)) != target_bytes) {
      return VelmoraError::message(fmt::format(fmt::runtime(when_target), target.string()));
    }
    return ok();
  };
  TRY(unchanged("refusing to restore `{}` because trusted backup `{}` changed after validation",
                "refusing to restore `{}` because it changed after trusted backup validation"));
  const fs::path temporary = TRY(temporary_sibling_path(target, "trusted-restore"));
  const auto replaced = [&]() -> Status {
    platform::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return VelmoraError::io_last();
    TRY(platform::write_all(out.get(), source_bytes));
    TRY(platform::flush_to_storage(out.get()));
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || ::fchmod(out.get(), st.st_mode & 07777) != 0) {
      return VelmoraError::io_last();
    }
    TRY(unchanged("refusing to restore `{}` because trusted backup `{}` changed while the replacement was prepared",
                  "refusing to restore `{}` because it changed while the trusted replacement was prepared"));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return VelmoraError::io_last();
    return ok();
  }();
  if (!replaced) {
    (void)::unlink(temporary.c_str());
    return replaced;
  }
  platform::UniqueFd directory(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) (void)platform::flush_to_storage(directory.get());
  return ok();
}

Result<ProductModelVerificationSkipReport> apply_productmodel_verification_skip(
    const ProductModelVerificationSkipRequest& request) {
  TRY(ensure_productmodel_skip_policycenter_project(request.project_root));
  const auto jar = TRY(find_productmodel_verification_jar(request.project_root));
  if (!jar) {
    if (request.enabled) {
      return VelmoraError::message(
          "no PolicyCenter runtime pc-*.jar found under repository/com/zedorizid for ProductModel verification skip "
          "patch");
    }
    return legacy_report(request, std::nullopt, std::nullopt, "unchanged_no_jar",
                         "No PolicyCenter runtime pc-*.jar was found; ProductModel verification skip is not active.",
                         false);
  }
  TRY(require_plain_file(*jar, "Zedorizid jar"));
  return request.enabled ? enable(request, *jar) : disable(request, *jar);
}

}  // namespace velmora::jar
