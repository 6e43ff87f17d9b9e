#include "jar/fast_server_mode.hpp"

#include "json/fields.hpp"
#include "project/vm_parameters.hpp"
#include "text/text.hpp"

namespace velmora::jar {

namespace {

bool managed_or_native(std::string_view status) { return status == "managed" || status == "native"; }

using SkipReport = ProductModelVerificationSkipReport;

// clang-format off
constexpr auto kSkipFields = json::record<SkipReport>("struct ProductModelVerificationSkipReport",
    json::required("enabled", &SkipReport::enabled),
    json::required("dry_run", &SkipReport::dry_run),
    json::nullable("jar_path", &SkipReport::jar_path),
    json::nullable("backup_path", &SkipReport::backup_path),
    json::required("status", &SkipReport::status),
    json::omit_empty("changed_entries", &SkipReport::changed_entries),
    json::required("message", &SkipReport::message));
// clang-format on

}  // namespace

bool vm_property_is_true(const std::optional<std::string>& vm_parameters, std::string_view property) {
  if (!vm_parameters) return false;
  auto value = project::extract_vm_property(*vm_parameters, property);
  return value && text::ascii_iequals(text::trim(*value), "true");
}

FastServerModeReport fast_server_mode_report_from_capability(FastServerModeCapabilityReport capability,
                                                             const std::optional<std::string>& vm_parameters) {
  FastServerModeReport report;
  report.supported = capability.supported;
  report.boost_property_enabled = vm_property_is_true(vm_parameters, "gw.pm.boost");
  report.skip_validation_property_enabled = vm_property_is_true(vm_parameters, "gw.pm.skipvalidation");
  report.boost_effective_enabled =
      capability.supported && report.boost_property_enabled && managed_or_native(capability.boost_status);
  report.skip_validation_effective_enabled = capability.supported && report.skip_validation_property_enabled &&
                                             managed_or_native(capability.skip_validation_status);
  report.effective_enabled = report.boost_effective_enabled && report.skip_validation_effective_enabled;
  report.capability_status = std::move(capability.capability_status);
  report.boost_status = std::move(capability.boost_status);
  report.skip_validation_status = std::move(capability.skip_validation_status);
  report.jar_path = std::move(capability.jar_path);
  report.backup_path = std::move(capability.backup_path);
  if (report.supported && report.effective_enabled) {
    report.message = "Fast Server Mode is enabled by the selected Application's verified PolicyCenter properties.";
  } else if (report.supported) {
    report.message =
        "The PolicyCenter runtime supports Fast Server Mode, but the selected Application does not enable every "
        "required property.";
  } else {
    report.message = std::move(capability.message);
  }
  return report;
}

nlohmann::ordered_json to_json(const ProductModelVerificationSkipReport& report) { return kSkipFields.write(report); }

Result<ProductModelVerificationSkipReport> read_productmodel_verification_skip_report(const json::Value& value) {
  return kSkipFields.read(value);
}

}  // namespace velmora::jar
