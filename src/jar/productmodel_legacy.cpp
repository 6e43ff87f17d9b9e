#include "jar/productmodel_legacy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

constexpr std::string_view kLegacyBackupLabel = "ProductModel verification backup";
constexpr std::uint64_t kUnbounded = UINT64_MAX - 1;

ProductModelVerificationSkipReport legacy_report(const std::filesystem::path& jar, bool enabled, bool dry_run,
                                                 std::string status, std::string message) {
  ProductModelVerificationSkipReport report;
  report.enabled = enabled;
  report.dry_run = dry_run;
  report.jar_path = jar.string();
  report.status = std::move(status);
  report.message = std::move(message);
  return report;
}

Status require_plain_file(const std::filesystem::path& path, std::string_view label) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISREG(st.st_mode)) return VelmoraError::message(fmt::format("{} `{}` must be a plain file", label, path.string()));
  return ok();
}

Result<ProductModelVerificationSkipReport> enable(const std::filesystem::path& jar, bool dry_run) {
  const std::string bytes = TRY(read_jar_bytes(jar, kUnbounded));
  const ZipArchive archive = TRY(ZipArchive::open(bytes));
  TRY(reject_signed_jar(archive, jar));
  const auto backup = TRY(productmodel_verification_skip_backup_path(jar));
  const bool backup_exists = TRY(ensure_absent_or_plain_file(backup, kLegacyBackupLabel));
  std::string klass = TRY(read_required_jar_entry(archive, jar, kProductModelImplEntry));
  const auto gate = TRY(inspect_productmodel_impl_class(klass));
  if (backup_exists && !gate.verification_disabled && TRY(read_jar_bytes(backup, kUnbounded)) != bytes) {
    return VelmoraError::message(
        fmt::format("refusing to patch `{}` because sibling backup `{}` does not match the current unpatched jar",
                    jar.string(), backup.string()));
  }
  if (TRY(patch_productmodel_impl_class(klass))) {
    auto report = legacy_report(jar, true, dry_run, "already_patched",
                                "ProductModel verification is already disabled in the Zedorizid jar.");
    if (backup_exists) report.backup_path = backup.string();
    return report;
  }
  auto report = legacy_report(jar, true, dry_run, dry_run ? "would_patch" : "patched",
                              dry_run ? "ProductModel verification skip patch would be applied to the Zedorizid jar."
                                      : "ProductModel verification skip patch was applied to the Zedorizid jar.");
  report.backup_path = backup.string();
  report.changed_entries = {std::string(kProductModelImplEntry)};
  if (dry_run) return report;
  // The backup first: an interruption leaves an unpatched JAR beside its identical copy.
  if (!backup_exists) TRY(copy_plain_file_atomically(jar, backup, false));
  TRY(rewrite_jar_entries(jar, {{std::string(kProductModelImplEntry), klass}}, std::nullopt, bytes, bytes));
  const auto written = TRY(inspect_productmodel_verification_skip_jar(jar));
  if (written.verification_disabled && written.exact_legacy_patch) return report;
  (void)copy_plain_file_atomically(backup, jar, true);
  return VelmoraError::message(fmt::format(
      "ProductModel verification patch verification failed for `{}`; the original jar was restored", jar.string()));
}

Result<ProductModelVerificationSkipReport> disable(const std::filesystem::path& jar, bool dry_run) {
  const auto backup = TRY(productmodel_verification_skip_backup_path(jar));
  const bool backup_exists = TRY(ensure_absent_or_plain_file(backup, kLegacyBackupLabel));
  const auto gate = TRY(inspect_productmodel_verification_skip_jar(jar));
  if (!gate.verification_disabled || !backup_exists) return remove_productmodel_verification_skip_without_backup(jar, dry_run);
  const auto snapshot = TRY(validate_productmodel_verification_skip_backup(jar, backup));
  if (dry_run) {
    auto report = legacy_report(
        jar, false, true, "would_restore",
        "Original Zedorizid jar backup would be restored, disabling the ProductModel verification skip patch.");
    report.backup_path = backup.string();
    report.changed_entries = {std::string(kProductModelImplEntry)};
    return report;
  }
  TRY(replace_plain_file_from_validated_snapshot(backup, snapshot.backup, jar, snapshot.jar));
  if (TRY(inspect_productmodel_verification_skip_jar(jar)).verification_disabled) {
    return VelmoraError::message(fmt::format(
        "restored PolicyCenter runtime jar `{}` still has ProductModel verification disabled", jar.string()));
  }
  if (::unlink(backup.c_str()) != 0) return VelmoraError::io_last();
  auto report = legacy_report(jar, false, false, "restored",
                              "Original Zedorizid jar backup was restored; ProductModel verification skip is not active.");
  report.changed_entries = {std::string(kProductModelImplEntry)};
  return report;
}

std::string untrusted(const std::filesystem::path& backup, const std::filesystem::path& jar, std::string_view why) {
  return fmt::format(
      "refusing to restore ProductModel verification backup `{}` because it is not a trusted original for `{}`: {}; the "
      "current JAR was left unchanged",
      backup.string(), jar.string(), why);
}

}  // namespace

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
    ProductModelVerificationSkipReport report;
    report.dry_run = request.dry_run;
    report.status = "unchanged_no_jar";
    report.message = "No PolicyCenter runtime pc-*.jar was found; ProductModel verification skip is not active.";
    return report;
  }
  TRY(require_plain_file(*jar, "Zedorizid jar"));
  return request.enabled ? enable(*jar, request.dry_run) : disable(*jar, request.dry_run);
}

Result<std::map<std::string, std::uint64_t>> unique_legacy_restore_entry_indices(const ZipArchive& archive,
                                                                                 const std::filesystem::path& backup) {
  std::map<std::string, std::uint64_t> indices;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    std::string name = TRY(archive.name(i));
    if (name.starts_with("META-INF/versions/")) {
      return VelmoraError::message(fmt::format(
          "refusing to trust legacy ProductModel backup `{}` because multi-release entry `{}` is present",
          backup.string(), name));
    }
    if (!indices.emplace(name, i).second) {
      return VelmoraError::message(fmt::format(
          "refusing to trust legacy ProductModel backup `{}` because it contains duplicate `{}` entries",
          backup.string(), name));
    }
  }
  return indices;
}

Result<ValidatedSnapshot> validate_productmodel_verification_skip_backup(const std::filesystem::path& jar,
                                                                         const std::filesystem::path& backup) {
  ValidatedSnapshot snapshot{TRY(read_jar_bytes(jar, kUnbounded)), TRY(read_jar_bytes(backup, kUnbounded))};
  const ZipArchive current = TRY(ZipArchive::open(snapshot.jar));
  const ZipArchive original = TRY(ZipArchive::open(snapshot.backup));
  TRY(reject_signed_jar(current, jar));
  TRY(reject_signed_jar(original, backup));
  const auto current_indices = TRY(unique_legacy_restore_entry_indices(current, backup));
  const auto original_indices = TRY(unique_legacy_restore_entry_indices(original, backup));
  std::vector<std::string> current_only;
  std::vector<std::string> backup_only;
  for (const auto& [name, index] : current_indices) {
    if (!original_indices.contains(name)) current_only.push_back(name);
  }
  for (const auto& [name, index] : original_indices) {
    if (!current_indices.contains(name)) backup_only.push_back(name);
  }
  if (!current_only.empty() || !backup_only.empty()) {
    return VelmoraError::message(untrusted(backup, jar,
                                           fmt::format("JAR entry sets differ (current-only: {}; backup-only: {})",
                                                       display_entry_names(current_only), display_entry_names(backup_only))));
  }
  for (const auto& [name, index] : current_indices) {
    if (name == kProductModelImplEntry) continue;
    const auto a = TRY(current.stat(index));
    const auto b = TRY(original.stat(original_indices.at(name)));
    if (a.is_directory != b.is_directory || !TRY(zip_entry_bytes_equal(current, index, original, original_indices.at(name)))) {
      return VelmoraError::message(untrusted(backup, jar, fmt::format("entry `{}` differs", name)));
    }
  }
  const std::string current_class = TRY(read_required_jar_entry(current, jar, kProductModelImplEntry));
  std::string original_class = TRY(read_required_jar_entry(original, backup, kProductModelImplEntry));
  const auto current_gate = TRY(inspect_productmodel_impl_class(current_class));
  if (!current_gate.verification_disabled || !current_gate.exact_legacy_patch) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because `{}` does not contain the exact supported "
        "legacy disabled bytecode shape; the current JAR was left unchanged",
        backup.string(), jar.string()));
  }
  if (TRY(inspect_productmodel_impl_class(original_class)).verification_disabled) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because its ProductModel verification gate is "
        "already disabled; the current JAR was left unchanged",
        backup.string()));
  }
  const auto parsed = TRY(ParsedClass::parse(original_class));
  const auto gate = TRY(productmodel_verification_gate(parsed));
  if (forced_boolean_patch_shape(std::string_view(original_class).substr(gate.code.offset, gate.code.length))) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because its verification gate is an unconditional "
        "forced-true replacement, not a trusted original implementation; the current JAR was left unchanged",
        backup.string()));
  }
  // The recipe as the legacy patch wrote it over any gate length (every code byte nop, iconst_0;
  // ireturn at both ends), rebuilt here only to compare: the engine itself patches two-byte
  // gates alone, but a JAR patched in the padded form is restored all the same.
  std::string patched = original_class;
  std::fill_n(patched.begin() + static_cast<std::ptrdiff_t>(gate.code.offset), gate.code.length, '\0');
  patched.replace(gate.code.offset, 2, "\x03\xAC");
  if (gate.code.length > 2) patched.replace(gate.code.offset + gate.code.length - 2, 2, "\x03\xAC");
  if (patched == original_class || patched != current_class) {
    return VelmoraError::message(fmt::format(
        "refusing to restore ProductModel verification backup `{}` because applying the exact legacy patch recipe to "
        "its `{}` does not reproduce the current class in `{}`; the current JAR was left unchanged",
        backup.string(), kProductModelImplEntry, jar.string()));
  }
  return snapshot;
}

Status replace_plain_file_from_validated_snapshot(const std::filesystem::path& source, std::string_view source_bytes,
                                                  const std::filesystem::path& target, std::string_view target_bytes) {
  TRY(require_plain_file(source, "validated restore source"));
  TRY(require_plain_file(target, "validated restore target"));
  const auto still = [&](std::string_view source_text, std::string_view target_text) -> Status {
    if (TRY(read_jar_bytes(source, kUnbounded)) != source_bytes) {
      return VelmoraError::message(fmt::format("refusing to restore `{}` because trusted backup `{}` {}", target.string(),
                                               source.string(), source_text));
    }
    if (TRY(read_jar_bytes(target, kUnbounded)) != target_bytes) {
      return VelmoraError::message(fmt::format("refusing to restore `{}` because it {}", target.string(), target_text));
    }
    return ok();
  };
  TRY(still("changed after validation", "changed after trusted backup validation"));
  const auto temporary = TRY(temporary_sibling_path(target, "trusted-restore"));
  const auto replaced = [&]() -> Status {
    platform::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return VelmoraError::io_last();
    TRY(platform::write_all(out.get(), source_bytes));
    TRY(platform::flush_to_storage(out.get()));
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0 || ::fchmod(out.get(), st.st_mode & 07777) != 0) return VelmoraError::io_last();
    TRY(still("changed while the replacement was prepared", "changed while the trusted replacement was prepared"));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return VelmoraError::io_last();
    return ok();
  }();
  if (!replaced) {
    ::unlink(temporary.c_str());
    return replaced;
  }
  platform::UniqueFd directory(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) (void)platform::flush_to_storage(directory.get());
  return ok();
}

}  // namespace velmora::jar
