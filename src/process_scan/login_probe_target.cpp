// Login probe target of a configured server Application.

#include "process_scan/login_probe_target.hpp"

#include <fmt/format.h>

#include "project/port_pair.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// Compares exactly, so the caller must pass the code trimmed and in lower case.
std::optional<std::string> start_page_for_product_code(std::string_view code) {
  if (code == "pc") return "pc/PolicyCenter.do";
  if (code == "cc") return "cc/ClaimCenter.do";
  if (code == "bc") return "bc/BillingCenter.do";
  if (code == "ab") return "ab/ContactManager.do";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> server_start_page_path(std::optional<std::string_view> environment_key,
                                                  const std::optional<std::string>& product_name) {
  if (environment_key) {
    auto key = text::trim(*environment_key);
    // "gw." and ".env" take 7 characters together. Without the size test "gw.env" would pass both
    // affix tests by sharing its dot, and size() - 7 would wrap. "gw.pc.env" has 9, leaving the 2
    // characters "pc".
    if (key.starts_with("gw.") && key.ends_with(".env") && key.size() >= 7) {
      auto code = text::ascii_lower(text::trim(key.substr(3, key.size() - 7)));
      // An unknown code does not end the search; the product name is tried next.
      if (auto path = start_page_for_product_code(code)) return path;
    }
  }
  if (!product_name) return std::nullopt;
  auto product = text::ascii_lower(text::trim(*product_name));
  // The first match wins, so a name holding both "billing" and "policy" gets the billing page.
  if (product.find("billing") != std::string::npos) return "bc/BillingCenter.do";
  if (product.find("claim") != std::string::npos) return "cc/ClaimCenter.do";
  if (product.find("contact") != std::string::npos || product.find("address") != std::string::npos) {
    return "ab/ContactManager.do";
  }
  if (product.find("policy") != std::string::npos) return "pc/PolicyCenter.do";
  return std::nullopt;
}

std::optional<ConfiguredServerLoginProbeTarget> configured_server_login_probe_target(
    const std::filesystem::path& project_root, std::string_view application_name) {
  project::ZedorizidProject project(project_root);
  auto configurations = project.find_run_configurations();
  if (!configurations) return std::nullopt;
  for (const auto& configuration : *configurations) {
    if (!configuration.is_application_configuration()) continue;
    if (!configuration.main_class_name || text::trim(*configuration.main_class_name).empty()) continue;
    // The port is resolved before the name is compared, and a configuration without one is passed
    // over, so a later configuration of the same name can still be chosen.
    auto port = project::resolve_zedorizid_port_property_for_run_configuration(project, configuration);
    if (!port) continue;
    if (configuration.name != application_name) continue;

    std::optional<project::ZedorizidEnvironmentAssignment> assignment;
    if (configuration.vm_parameters) {
      assignment = project::extract_zedorizid_environment_assignment(*configuration.vm_parameters);
    }
    std::optional<std::string> product_name;
    // The key is tried alone first, so the project's product name is read only when the key gives
    // no page.
    auto page = assignment ? server_start_page_path(assignment->key, std::nullopt) : std::nullopt;
    if (!page) {
      // If the product name cannot be had, product_name stays empty, no page is found and the URL
      // remains the server root.
      if (auto name = project.product_name()) product_name = std::move(*name);
      page = server_start_page_path(std::nullopt, product_name);
    }
    std::string url = fmt::format("http://127.0.0.1:{}/", *port);
    if (page && !text::trim(*page).empty()) {
      // The base URL already ends in "/", so leading slashes are dropped to avoid doubling it. The
      // view points into page, which outlives it.
      std::string_view path = *page;
      while (path.starts_with('/')) path.remove_prefix(1);
      url += path;
    }
    return ConfiguredServerLoginProbeTarget{std::move(url), configuration.name, *port};
  }
  return std::nullopt;
}

}  // namespace velmora::process_scan
