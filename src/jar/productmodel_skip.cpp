#include "jar/productmodel_skip.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "jar/jar_entries.hpp"
#include "jar/runtime_jar_location.hpp"
#include "jar/zip_archive.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::jar {

namespace {

constexpr std::string_view kBackupLabel = "ProductModel verification backup";

ProductModelVerificationSkipReport application_report(std::string status, std::string message, bool enabled) {
  ProductModelVerificationSkipReport report;
  report.enabled = enabled;
  report.dry_run = true;
  report.status = std::move(status);
  report.message = std::move(message);
  return report;
}

}  // namespace

Status ensure_productmodel_skip_policycenter_project(const std::filesystem::path& project_root) {
  const std::string name = TRY(project::ZedorizidProject(project_root).product_name());
  if (!project::is_policycenter_product_name(name)) {
    return VelmoraError::message(fmt::format(
        "ProductModel verification skip is supported only for PolicyCenter projects; `{}` declares product.name={}",
        project_root.string(), name));
  }
  return ok();
}

Result<std::filesystem::path> productmodel_verification_skip_backup_path(const std::filesystem::path& jar) {
  const std::string name = jar.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) {
    return VelmoraError::message(
        fmt::format("cannot derive ProductModel verification backup path for `{}`", jar.string()));
  }
  return jar.parent_path() / (name + ".original");
}

Result<ProductModelGateInspection> inspect_productmodel_verification_skip_jar(const std::filesystem::path& jar) {
  const std::string bytes = TRY(read_jar_bytes(jar, UINT64_MAX - 1));
  const ZipArchive archive = TRY(ZipArchive::open(bytes));
  TRY(reject_signed_jar(archive, jar));
  const std::string impl = TRY(read_required_jar_entry(archive, jar, kProductModelImplEntry));
  return inspect_productmodel_impl_class(impl);
}

Result<ProductModelVerificationSkipReport> inspect_productmodel_verification_skip_for_application(
    const std::filesystem::path& project_root, const std::optional<std::string>& vm_parameters) {
  TRY(ensure_productmodel_skip_policycenter_project(project_root));
  const auto jar = TRY(find_productmodel_verification_jar(project_root));
  if (!jar) {
    return application_report(
        "inactive_no_jar", "No PolicyCenter runtime pc-*.jar was found; ProductModel verification skip is not active.",
        false);
  }
  struct stat st{};
  if (::lstat(jar->c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message(fmt::format("Zedorizid jar `{}` must be a plain file", jar->string()));
  }
  const auto backup = TRY(productmodel_verification_skip_backup_path(*jar));
  const bool backup_exists = TRY(ensure_absent_or_plain_file(backup, kBackupLabel));
  const auto gate = TRY(inspect_productmodel_verification_skip_jar(*jar));
  const bool property_on = vm_parameters && gate.uses_skip_property && vm_property_is_true(vm_parameters, "gw.pm.skipvalidation");
  ProductModelVerificationSkipReport report;
  const std::string active = "ProductModel verification skip is already active in the PolicyCenter runtime jar.";
  if (gate.verification_disabled && gate.exact_legacy_patch) {
    report = application_report("active_reversible", active, true);
  } else if (gate.verification_disabled) {
    report = application_report("active_not_directly_reversible", active, true);
  } else if (property_on) {
    report = application_report("active_by_application_property",
                                "ProductModel verification skip is active because the selected Application sets "
                                "-Dgw.pm.skipvalidation=true and the PolicyCenter runtime jar supports that property.",
                                true);
  } else if (gate.uses_skip_property) {
    report = application_report("inactive_property_supported",
                                "PolicyCenter runtime jar supports -Dgw.pm.skipvalidation, but the selected "
                                "Application does not currently enable it.",
                                false);
  } else {
    report = application_report("inactive",
                                "ProductModel verification skip is not active in the PolicyCenter runtime jar.", false);
  }
  report.jar_path = jar->string();
  if (backup_exists) report.backup_path = backup.string();
  return report;
}

Result<ProductModelVerificationSkipReport> remove_productmodel_verification_skip_without_backup(
    const std::filesystem::path& jar, bool dry_run) {
  const auto gate = TRY(inspect_productmodel_verification_skip_jar(jar));
  if (gate.verification_disabled) {
    return VelmoraError::message(fmt::format(
        "ProductModel verification skip is active in `{}`, but its trusted sibling backup is missing. Velmora will not "
        "invent replacement bytecode; the JAR was left unchanged. Restore the exact original JAR for this PolicyCenter "
        "version before disabling Fast Server Mode{}",
        jar.string(), dry_run ? " (dry run)" : ""));
  }
  ProductModelVerificationSkipReport report;
  report.enabled = false;
  report.dry_run = dry_run;
  report.jar_path = jar.string();
  report.status = "unchanged_not_patched";
  report.message = "No ProductModel verification skip patch was detected; the Zedorizid jar was left unchanged.";
  return report;
}

}  // namespace velmora::jar
