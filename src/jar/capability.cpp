#include "jar/capability.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <vector>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "confined_fs/stage_hook.hpp"
#include "digest/sha256_hasher.hpp"
#include "jar/fast_server_mode.hpp"
#include "jar/helper.hpp"
#include "jar/instrumentation.hpp"
#include "jar/jar_entries.hpp"
#include "jar/jar_lock.hpp"
#include "jar/leftovers.hpp"
#include "jar/productmodel_gate.hpp"
#include "jar/productmodel_skip.hpp"
#include "jar/runtime_jar_location.hpp"
#include "jar/zip_archive.hpp"

namespace velmora::jar {

namespace {

Result<std::filesystem::path> backup_parent(const std::filesystem::path& backup, std::string_view verb) {
  const auto parent = backup.parent_path();
  if (parent.empty() || !backup.has_filename()) {
    return VelmoraError::message(
        fmt::format("cannot {} Fast Server Mode backup `{}` without a parent directory", verb, backup.string()));
  }
  return parent;
}

Status revalidate_both(const std::vector<FastServerModeLock>& locks) {
  for (const auto& lock : locks) TRY(lock.revalidate());
  return ok();
}

FastServerModeCapabilityReport no_jar_report(bool dry_run) {
  FastServerModeCapabilityReport report;
  report.dry_run = dry_run;
  report.supported = false;
  report.capability_status = "unsupported_no_jar";
  report.boost_status = "unsupported_no_jar";
  report.skip_validation_status = "unsupported_no_jar";
  report.message = "No canonical PolicyCenter runtime pc-*.jar was found; Fast Server Mode is unavailable.";
  return report;
}

}  // namespace

Status create_fast_server_mode_backup(const std::filesystem::path& backup, std::string_view pre_image) {
  const auto parent = TRY(backup_parent(backup, "create"));
  return confined_fs::compare_replace(parent, backup, std::nullopt, pre_image, pre_image.size(), false,
                                      "creating the Fast Server Mode original backup");
}

Result<std::optional<std::string>> read_fast_server_mode_backup_optional(const std::filesystem::path& backup,
                                                                         std::uint64_t bound) {
  const auto parent = TRY(backup_parent(backup, "read"));
  return confined_fs::read_optional_with_policy(parent, backup, {bound, false}, "reading the Fast Server Mode backup");
}

Status ensure_fast_server_mode_backup_matches(const std::filesystem::path& backup, std::string_view pre_image) {
  const auto parent = TRY(backup_parent(backup, "read"));
  const auto bytes = TRY(confined_fs::read_optional_with_policy(parent, backup, {pre_image.size(), false},
                                                                "verifying the Fast Server Mode backup"));
  if (!bytes) return VelmoraError::MissingFile{backup};
  if (*bytes != pre_image) {
    return VelmoraError::message(fmt::format(
        "Fast Server Mode backup `{}` no longer matches the exact uninstrumented source", backup.string()));
  }
  return ok();
}

VelmoraError rollback_fast_server_mode_failure(const std::filesystem::path& jar, std::string_view analysed,
                                               const std::optional<std::string>& post_image, std::string_view message) {
  const auto current = read_jar_bytes(jar, std::max(analysed.size(), post_image ? post_image->size() : 0) + 1);
  if (!current) {
    return VelmoraError::message(
        fmt::format("{}; rollback could not re-read `{}` safely: {}", message, jar.string(), current.error().text()));
  }
  if (*current == analysed) {
    return VelmoraError::message(fmt::format("{}; the analyzed pre-image is still present and was preserved", message));
  }
  if (!post_image) {
    return VelmoraError::message(fmt::format(
        "{}; `{}` no longer matches the analyzed pre-image and no verified app-written post-image exists, so its "
        "current bytes were preserved",
        message, jar.string()));
  }
  if (*current != *post_image) {
    return VelmoraError::message(fmt::format(
        "{}; `{}` changed after the managed rewrite and its newer bytes were preserved", message, jar.string()));
  }
  const auto parent = jar.parent_path();
  const Status restored =
      parent.empty()
          ? Status(VelmoraError::message(
                fmt::format("cannot replace JAR `{}` without a parent directory", jar.string())))
          : confined_fs::compare_replace(parent, jar, *post_image, analysed,
                                         std::max(analysed.size(), post_image->size()), false,
                                         "rolling back a managed Fast Server Mode JAR");
  if (!restored) {
    return VelmoraError::message(fmt::format("{}; atomic rollback of `{}` failed and concurrent bytes were preserved: {}",
                                             message, jar.string(), restored.error().text()));
  }
  return VelmoraError::message(
      fmt::format("{}; the exact app-written post-image was atomically rolled back to the analyzed pre-image", message));
}

Result<std::map<std::string, std::string>> prepare_managed_fast_server_mode_entries(
    const std::filesystem::path& jar, const FastServerModeJarAnalysis& analysis, std::string_view helper,
    std::string_view pre_image) {
  if (helper != TRY(fast_server_mode_helper_bytes())) {
    return VelmoraError::message("refusing to install Fast Server Mode with unverified helper bytes");
  }
  if (digest::sha256(pre_image) != analysis.source_sha256) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode source snapshot for `{}` does not match its analysis", jar.string()));
  }
  const ZipArchive archive = TRY(ZipArchive::open(pre_image));
  TRY(reject_signed_jar(archive, jar));
  std::map<std::string, std::string> entries;
  if (!analysis.boost_native && !analysis.boost_installed) {
    if (!analysis.boost_available) {
      return VelmoraError::message(
          fmt::format("`{}` does not match the supported ProductModel bulk-load call site", jar.string()));
    }
    const std::string bytes = TRY(read_required_jar_entry(archive, jar, kProductModelImplLoaderEntry));
    entries[std::string(kProductModelImplLoaderEntry)] =
        TRY(instrument_fast_server_mode_boost_class_for_owner(bytes, kVelmoraHelperClass));
  }
  if (!analysis.skip_native && !analysis.skip_installed) {
    if (analysis.legacy_skip_patch) {
      return VelmoraError::message(fmt::format(
          "`{}` contains a legacy unconditional ProductModel verification patch; restore its trusted original before "
          "enabling Fast Server Mode",
          jar.string()));
    }
    if (!analysis.skip_available) {
      return VelmoraError::message(
          fmt::format("`{}` does not match the two supported ProductModel verification call sites", jar.string()));
    }
    const std::string bytes = TRY(read_required_jar_entry(archive, jar, kProductModelImplEntry));
    entries[std::string(kProductModelImplEntry)] =
        TRY(instrument_fast_server_mode_skip_class_for_owner(bytes, kVelmoraHelperClass));
  }
  return entries;
}

Result<FastServerModeCapabilityReport> ensure_fast_server_mode_capability(const std::filesystem::path& project_root,
                                                                          bool dry_run) {
  TRY(ensure_productmodel_skip_policycenter_project(project_root));
  const auto found = TRY(find_productmodel_verification_jar(project_root));
  if (!found) return no_jar_report(dry_run);
  const std::filesystem::path& jar = *found;
  struct stat st{};
  if (::lstat(jar.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message(fmt::format("Zedorizid jar `{}` must be a plain file", jar.string()));
  }
  const FastServerModeJarAnalysis first = TRY(analyse_fast_server_mode_jar(jar));
  auto report = fast_server_mode_capability_report(jar, first, dry_run, {});
  if (dry_run || report.capability_status != "managed_available") return report;

  std::vector<FastServerModeLock> locks;
  locks.push_back(TRY(acquire_fast_server_mode_lock(TRY(legacy_fast_server_mode_sibling_path(jar, "lock")),
                                                    "legacy Pellbrook Fast Server Mode lock")));
  locks.push_back(
      TRY(acquire_fast_server_mode_lock(TRY(fast_server_mode_sibling_path(jar, "lock")), "Fast Server Mode lock")));
  TRY(revalidate_both(locks));
  const FastServerModeJarAnalysis analysis = TRY(analyse_fast_server_mode_jar(jar));
  report = fast_server_mode_capability_report(jar, analysis, false, {});
  if (report.capability_status != "managed_available") return report;
  const std::string analysed = TRY(read_jar_bytes(jar, inspection::kStableJarMaxBytes));
  if (digest::sha256(analysed) != analysis.source_sha256) {
    return VelmoraError::message(
        fmt::format("refusing to instrument `{}` because it changed after Fast Server Mode analysis", jar.string()));
  }
  const std::string& pre_image = analysed;
  const auto backup = TRY(fast_server_mode_sibling_path(jar, "original"));
  // A run killed while it replaced the JAR or wrote the backup left a temporary beside them.
  TRY(remove_dead_writer_temporaries(jar, backup));
  const auto existing = TRY(read_fast_server_mode_backup_optional(backup, pre_image.size()));
  if (existing && *existing != pre_image) {
    return VelmoraError::message(fmt::format(
        "refusing to instrument `{}` because app-owned backup `{}` does not match the exact uninstrumented source",
        jar.string(), backup.string()));
  }
  const std::string helper = TRY(fast_server_mode_helper_bytes());
  const auto entries = TRY(prepare_managed_fast_server_mode_entries(jar, analysis, helper, pre_image));
  if (entries.empty()) {
    return VelmoraError::message(fmt::format(
        "Fast Server Mode analysis selected managed instrumentation for `{}` but produced no changed entries",
        jar.string()));
  }
  if (!existing) {
    TRY(revalidate_both(locks));
    TRY(create_fast_server_mode_backup(backup, pre_image));
  }
  TRY(ensure_fast_server_mode_backup_matches(backup, pre_image));
  TRY(revalidate_both(locks));
  confined_fs::reach_stage("before the managed JAR rewrite", jar.string());
  std::optional<std::pair<std::string, std::string>> added;
  if (!analysis.helper_present) added = std::pair{std::string(kFastServerModeHelperEntry), helper};
  auto written = rewrite_jar_entries(jar, entries, added, pre_image, analysed);
  if (!written) return rollback_fast_server_mode_failure(jar, analysed, std::nullopt, written.error().text());
  const std::optional<std::string> post_image = std::move(*written);
  const auto rollback = [&](std::string message) {
    return rollback_fast_server_mode_failure(jar, analysed, post_image, message);
  };
  const auto postwrite_backup = [&](std::string_view stage) -> Status {
    if (auto matches = ensure_fast_server_mode_backup_matches(backup, pre_image); !matches) {
      return rollback(fmt::format("Fast Server Mode backup changed during {}: {}", stage, matches.error().text()));
    }
    return ok();
  };
  if (auto held = revalidate_both(locks); !held) {
    return rollback(fmt::format("Fast Server Mode lock identity changed during the managed JAR update: {}",
                                held.error().text()));
  }
  TRY(postwrite_backup("the managed JAR update"));
  confined_fs::reach_stage("before the post-write inspection", jar.string());
  const auto verified = analyse_fast_server_mode_jar(jar);
  if (!verified) return rollback(fmt::format("Fast Server Mode post-write inspection failed: {}", verified.error().text()));
  if (auto held = revalidate_both(locks); !held) {
    return rollback(fmt::format("Fast Server Mode lock identity changed during post-write verification: {}",
                                held.error().text()));
  }
  TRY(postwrite_backup("post-write verification"));
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : entries) changed.push_back(name);
  if (!analysis.helper_present) changed.emplace_back(kFastServerModeHelperEntry);
  auto final_report = fast_server_mode_capability_report(jar, *verified, false, std::move(changed));
  if (!final_report.supported || final_report.capability_status != "managed") {
    return rollback(fmt::format(
        "Fast Server Mode post-write verification failed for `{}`: capability={}, boost={}, skipvalidation={}",
        jar.string(), final_report.capability_status, final_report.boost_status, final_report.skip_validation_status));
  }
  return final_report;
}

Result<FastServerModeReport> inspect_fast_server_mode_for_application(const std::filesystem::path& project_root,
                                                                      const std::optional<std::string>& vm_parameters) {
  auto capability = TRY(ensure_fast_server_mode_capability(project_root, true));
  return fast_server_mode_report_from_capability(std::move(capability), vm_parameters);
}

}  // namespace velmora::jar
