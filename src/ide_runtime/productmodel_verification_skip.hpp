#pragma once
// The ProductModel verification skip of one Application: the planner that moves a project to the
// property-gated form (enabling installs or confirms the runtime JAR's Fast Server Mode
// capability; disabling puts back a recognised legacy patch's backup, else leaves the JAR alone),
// `set-productmodel-verification-skip` (the planner plus the `gw.pm.skipvalidation` property, with
// verification and the XML file's rollback), and the prepared run-configuration file that Studio
// launch writes before Studio opens.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_runtime/fast_server_mode_properties.hpp"
#include "ide_runtime/open_ide_diagnostic.hpp"
#include "ide_runtime/open_ide_launch_plan.hpp"
#include "jar/fast_server_mode.hpp"

namespace velmora::ide_runtime {

// "productmodel_verification_skip_update.v1"; JSON keys in field order.
struct ProductModelVerificationSkipUpdateReport : ApplicationUpdateFields {
  jar::ProductModelVerificationSkipReport jar;
  std::string message;
};

void to_json(nlohmann::ordered_json& out, const ProductModelVerificationSkipUpdateReport& report);

// Plans (dry run) or carries out the JAR side. Enabling fails with "cannot enable the legacy
// ProductModel verification switch without a property-gated Fast Server Mode capability: {}" when
// the runtime has no usable capability; a failed inspection while disabling is a report, not an
// error.
[[nodiscard]] Result<jar::ProductModelVerificationSkipReport> prepare_property_gated_productmodel_skip_update(
    const std::filesystem::path& project_root, bool enabled, bool dry_run);

// `set-productmodel-verification-skip`. Nothing is written before the dry-run plan has passed; a
// failure after the XML write puts the XML back (the JAR is never rolled back here).
[[nodiscard]] Result<ProductModelVerificationSkipUpdateReport> set_productmodel_verification_skip(
    ApplicationFastServerModeRequest request);

// Nothing for `mode` none (whatever the project). Otherwise the Application's run-configuration
// file with `gw.pm.skipvalidation` set, expected to still hold the bytes it was prepared from, and
// its "productmodel_verification_skip_vm_parameters_prepared" diagnostic. Writes nothing.
[[nodiscard]] Result<std::optional<std::pair<OpenIdePreparedFile, OpenIdeDiagnostic>>>
open_ide_productmodel_skip_vm_parameters_prepared_file(const std::filesystem::path& project_root,
                                                       const project::IdeaRunConfiguration* configuration,
                                                       std::optional<bool> mode);

// The ProductModel switch of an Open IDE run: nothing when no skip was requested; else the
// PolicyCenter check, the planned (dry run) or applied property-gated update, and one "info"
// diagnostic "productmodel_verification_skip_{status}".
[[nodiscard]] Result<std::optional<jar::ProductModelVerificationSkipReport>>
apply_open_ide_productmodel_verification_skip(const std::filesystem::path& project_root, std::optional<bool> skip,
                                              bool dry_run, std::vector<OpenIdeDiagnostic>& diagnostics);

// Puts `previous` back when the file was written; fails with "ProductModel verification update
// failed: {failure}; Application XML rollback also failed: {}" when that put-back fails.
[[nodiscard]] Status rollback_productmodel_skip_application_update(const std::filesystem::path& path,
                                                                   std::string_view previous, std::string_view written,
                                                                   bool was_written, std::string_view failure);

}  // namespace velmora::ide_runtime
